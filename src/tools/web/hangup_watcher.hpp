#pragma once
// Notices peers that hang up while their request is being answered: one epoll
// thread for the whole process watches the sockets of requests whose bodies have
// been read, and runs a callback when the peer closes its side.

#include <cstdint>
#include <functional>

namespace tools::web {

class HangupWatcher {
 public:
  static HangupWatcher& Global();

  // Watches fd until Unwatch; on_hangup runs at most once, on the watcher
  // thread, and must not block. Returns 0 when the fd cannot be watched.
  std::uint64_t Watch(int fd, std::function<void()> on_hangup);
  // After it returns the callback is not running and will not run. Call before
  // closing the fd.
  void Unwatch(int fd, std::uint64_t id);

 private:
  HangupWatcher();
  void Loop();
  struct State;
  State* state_;
};

}  // namespace tools::web
