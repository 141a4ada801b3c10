#pragma once
// TaskGroup: threads sharing one context that is cancelled by the parent, by the
// first task returning an error, or by the first task that throws. The first error
// is kept; a throw is stored as an error too. Thread-safe.

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/concurrency/context.hpp"

namespace tools {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context&)>;

  explicit TaskGroup(const Context& parent);
  // Cancels the group context and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  const Context& Ctx() const { return ctx_; }
  // Starts task on a thread of its own with the group context.
  void Go(Task task);
  // Joins every task started so far; returns the first error.
  Error Wait();
  Error FirstError() const;
  // Cancels the group context.
  void Cancel() { cancel_(); }

 private:
  void Fail(Error err);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  Error first_;
  std::vector<std::thread> threads_;
};

}  // namespace tools
