#pragma once
// Producers: the owner of the threads that produce row loads. Each producer
// runs under a context of its own, a child of its request's, which the owner
// cancels when it is destroyed; the destructor then joins every thread. A
// thread that has finished is joined by the owner's reaper at once, so no
// finished thread stays behind until the owner goes. Thread-safe.

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/concurrency/context.hpp"

namespace internal::file_xml::plugin_use_case {

class Producers {
 public:
  Producers();
  Producers(const Producers&) = delete;
  Producers& operator=(const Producers&) = delete;
  // Cancels every producer's context and joins every thread.
  ~Producers();

  // Runs body on a thread of its own with a child of ctx. body must not throw:
  // what it throws is dropped. Throws std::system_error when no thread can be
  // started (body then never runs).
  void Start(const ::tools::Context& ctx, std::function<void(const ::tools::Context&)> body);

  // Threads started and not yet joined.
  std::size_t Count() const;
  // Blocks until Count() is n (true) or ctx ends (false); for tests, which
  // would otherwise poll Count.
  bool WaitCount(const ::tools::Context& ctx, std::size_t n) const;

 private:
  struct Entry {
    std::thread thread;
    ::tools::CancelFunc cancel;
  };
  void Reap(std::stop_token stop);

  mutable std::mutex mu_;
  // Told when a thread finishes, and when the count changes.
  mutable std::condition_variable_any finished_cv_;
  std::list<Entry> running_;
  std::list<Entry> finished_;
  std::size_t joining_ = 0;  // taken from finished_ by the reaper, not yet joined
  std::jthread reaper_;
};

}  // namespace internal::file_xml::plugin_use_case
