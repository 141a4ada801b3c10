/*
 * Keeps idle slots in one deque per key, newest at the front and oldest at the back. Acquire takes
 * from the front, Release pushes to the front and trims from the back, and a timer sweep removes
 * what has expired. total_ must stay equal to the number of slots in all deques, so it changes
 * with each push and pop under mu_. Slots to destroy move into a vector declared outside the
 * lock's scope, so their connections close after mu_ is released.
 */
#include "tools/remote/network_pool.hpp"

namespace tools::remote::detail {

std::unique_ptr<Handle> Pool::Acquire(const std::string& key) {
  std::vector<std::unique_ptr<Handle>> expired;
  std::unique_ptr<Handle> found;
  {
    std::lock_guard lk(mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& q = it->second;
      const auto now = time_.Now();
      while (!q.empty() && !found) {
        auto h = std::move(q.front());
        q.pop_front();
        --total_;
        // With a 90 s timeout, a slot idle for 89 s is reused and one idle for exactly 90 s goes,
        // as in Sweep.
        if (now - h->idle_since < idle_timeout_)
          found = std::move(h);
        else
          expired.push_back(std::move(h));
      }
      if (q.empty()) idle_.erase(it);
    }
  }
  if (!found) {
    found = std::make_unique<Handle>();
    found->key = key;
  }
  return found;
}

void Pool::Release(std::unique_ptr<Handle> h) {
  curl_easy_reset(h->easy);  // drops every pointer into the finished request
  h->idle_since = time_.Now();
  std::vector<std::unique_ptr<Handle>> evicted;
  {
    std::lock_guard lk(mu_);
    auto& q = idle_[h->key];
    q.push_front(std::move(h));
    ++total_;
    // A bound of 0 evicts the slot just pushed and leaves an empty deque, hence the empty tests in
    // the scans.
    while (q.size() > per_host_) {
      evicted.push_back(std::move(q.back()));
      q.pop_back();
      --total_;
    }
    while (total_ > total_max_) EvictOldestLocked(evicted);
    ArmLocked();
  }
}

void Pool::EvictOldestLocked(std::vector<std::unique_ptr<Handle>>& out) {
  auto oldest = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (!it->second.empty() &&
        (oldest == idle_.end() || it->second.back()->idle_since < oldest->second.back()->idle_since))
      oldest = it;
  if (oldest == idle_.end()) return;
  out.push_back(std::move(oldest->second.back()));
  oldest->second.pop_back();
  --total_;
  if (oldest->second.empty()) idle_.erase(oldest);
}

void Pool::ArmLocked() {
  // One sweep is outstanding at most; it re-arms for the slots that remain.
  if (armed_ || total_ == 0) return;
  auto first = Clock::time_point::max();
  for (const auto& [key, q] : idle_)
    if (!q.empty()) first = std::min(first, q.back()->idle_since);
  armed_ = true;
  std::weak_ptr<Pool> weak = weak_from_this();
  time_.After(first + idle_timeout_ - time_.Now(), [weak] {
    if (auto self = weak.lock()) self->Sweep();
  });
}

void Pool::Sweep() {
  std::vector<std::unique_ptr<Handle>> expired;
  {
    std::lock_guard lk(mu_);
    // Must be cleared before ArmLocked, which would otherwise return without scheduling the next
    // sweep.
    armed_ = false;
    const auto now = time_.Now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& q = it->second;
      while (!q.empty() && now - q.back()->idle_since >= idle_timeout_) {
        expired.push_back(std::move(q.back()));
        q.pop_back();
        --total_;
      }
      it = q.empty() ? idle_.erase(it) : std::next(it);
    }
    ArmLocked();
  }
  // Closing idle connections does not wait for the peer.
}

}  // namespace tools::remote::detail
