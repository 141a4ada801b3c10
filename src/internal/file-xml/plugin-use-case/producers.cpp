#include "internal/file-xml/plugin-use-case/producers.hpp"

#include <utility>

namespace internal::file_xml::plugin_use_case {

Producers::Producers() : reaper_([this](std::stop_token stop) { Reap(std::move(stop)); }) {}

Producers::~Producers() {
  std::unique_lock lk(mu_);
  for (auto& e : running_) e.cancel();
  lk.unlock();
  reaper_.request_stop();
  reaper_.join();
  // No thread can start now; the running ones end once their hand-over or
  // fetch sees the cancellation, and each moves itself to finished_.
  lk.lock();
  for (;;) {
    std::list<Entry> batch;
    batch.splice(batch.end(), finished_);
    if (batch.empty()) {
      if (running_.empty()) return;
      finished_cv_.wait(lk);
      continue;
    }
    lk.unlock();
    for (auto& e : batch) e.thread.join();
    lk.lock();
  }
}

void Producers::Start(const ::tools::Context& ctx, std::function<void(const ::tools::Context&)> body) {
  auto [child, cancel] = ::tools::WithCancel(ctx);
  std::lock_guard lk(mu_);
  running_.push_back(Entry{std::thread(), cancel});
  const auto it = std::prev(running_.end());
  try {
    // The thread's last step takes the lock, so it cannot move its entry
    // before the entry holds it.
    it->thread = std::thread([this, it, child = std::move(child), body = std::move(body)] {
      try {
        body(child);
      } catch (...) {
        // Nothing may leave a thread body; body reports its own failures.
      }
      std::lock_guard done(mu_);
      it->cancel();  // frees the child's place in its parent
      finished_.splice(finished_.end(), running_, it);
      finished_cv_.notify_all();
    });
  } catch (...) {
    running_.erase(it);
    cancel();
    throw;
  }
  finished_cv_.notify_all();
}

std::size_t Producers::Count() const {
  std::lock_guard lk(mu_);
  return running_.size() + finished_.size() + joining_;
}

bool Producers::WaitCount(const ::tools::Context& ctx, std::size_t n) const {
  std::unique_lock lk(mu_);
  return finished_cv_.wait(lk, ctx.Token(), [&] { return running_.size() + finished_.size() + joining_ == n; });
}

void Producers::Reap(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    finished_cv_.wait(lk, stop, [this] { return !finished_.empty(); });
    if (finished_.empty()) return;  // stop asked; the destructor joins the rest
    std::list<Entry> batch;
    batch.splice(batch.end(), finished_);
    joining_ = batch.size();
    lk.unlock();
    for (auto& e : batch) e.thread.join();
    batch.clear();
    lk.lock();
    joining_ = 0;
    finished_cv_.notify_all();
  }
}

}  // namespace internal::file_xml::plugin_use_case
