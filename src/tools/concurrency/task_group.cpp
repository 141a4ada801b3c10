/*
 * Runs each task on a thread of its own and turns a returned error or a throw into one stored
 * error plus a cancel of the shared context.
 */
#include "tools/concurrency/task_group.hpp"

#include <exception>

namespace tools {

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  cancel_();
  // A destructor has no caller to hand the error to: owners that want it call
  // Wait themselves first.
  (void)Wait();
}

void TaskGroup::Go(Task task) {
  std::lock_guard lk(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(ctx_);
    } catch (const std::exception& e) {
      err = Error::New(std::string("task panicked: ") + e.what());
    } catch (...) {
      err = Error::New("task panicked: unknown exception");
    }
    if (err) Fail(std::move(err));
  });
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard lk(mu_);
    if (!first_) first_ = std::move(err);
  }
  // Runs after mu_ is released: cancelling runs stop callbacks in this thread, and one that called
  // FirstError would deadlock.
  cancel_();
}

Error TaskGroup::Wait() {
  // Repeats because a running task may call Go; mu_ stays free during the joins, since a failing
  // task needs it.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lk(mu_);
      batch.swap(threads_);
    }
    if (batch.empty()) break;
    for (auto& t : batch)
      if (t.joinable()) t.join();
  }
  return FirstError();
}

Error TaskGroup::FirstError() const {
  std::lock_guard lk(mu_);
  return first_;
}

}  // namespace tools
