#pragma once
// The idle-connection pool of the network transport (network.hpp): request
// slots whose kept-alive connection can serve another request, kept by
// destination and closed once idle for too long. Private to the transport.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/concurrency/time_source.hpp"

namespace tools::remote::detail {

using Clock = std::chrono::steady_clock;

// One reusable request slot: an easy handle driven by a multi handle of its
// own, whose connection cache holds the slot's kept-alive connection.
struct Handle {
  Handle() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (!multi || !easy) throw std::bad_alloc();
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Handle() {
    curl_multi_cleanup(multi);  // closes the cached connection
    curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURLM* multi;
  CURL* easy;
  std::string key;  // scheme://host:port|proxy the cached connection leads to
  Clock::time_point idle_since;
};

// Idle slots by destination, most recently used first. Thread-safe. Idle
// times are read on the clock of the time source, and expired slots are closed
// by a sweep on its timer thread, which holds only a weak reference, so the
// pool must be owned by a shared_ptr. The time source must outlive the pool.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // per_host and total bound the idle slots kept; a slot idle for
  // idle_timeout is closed.
  Pool(std::size_t per_host, std::size_t total, Clock::duration idle_timeout, TimeSource& time)
      : per_host_(per_host), total_max_(total), idle_timeout_(idle_timeout), time_(time) {}

  // An idle slot for key that has not expired, or a new one.
  std::unique_ptr<Handle> Acquire(const std::string& key);

  // Takes back a slot whose connection can serve another request; the oldest
  // slots go when a bound is passed.
  void Release(std::unique_ptr<Handle> h);

 private:
  void EvictOldestLocked(std::vector<std::unique_ptr<Handle>>& out);

  // Schedules a sweep for when the oldest idle slot expires.
  void ArmLocked();

  void Sweep();

  const std::size_t per_host_;
  const std::size_t total_max_;
  const Clock::duration idle_timeout_;
  TimeSource& time_;
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Handle>>> idle_;
  std::size_t total_ = 0;
  bool armed_ = false;
};

}  // namespace tools::remote::detail
