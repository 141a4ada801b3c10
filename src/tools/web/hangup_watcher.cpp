/*
 * Runs a stored callback once when the peer of a watched socket closes its side. Callers register
 * and cancel from their own threads, while one detached thread waits on epoll and finds the
 * callback by id. A mutex guards the map and the id now running, so cancelling can wait out a call
 * in progress.
 */
#include "tools/web/hangup_watcher.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tools::web {

struct HangupWatcher::State {
  int epfd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next = 1;
  std::uint64_t running = 0;
};

HangupWatcher& HangupWatcher::Global() {
  // Never destroyed: connection threads may still unwatch during exit.
  static HangupWatcher* w = new HangupWatcher;
  return *w;
}

HangupWatcher::HangupWatcher() : state_(new State) {
  state_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  std::thread([this] { Loop(); }).detach();
}

std::uint64_t HangupWatcher::Watch(int fd, std::function<void()> on_hangup) {
  if (state_->epfd < 0) return 0;
  std::uint64_t id;
  {
    std::lock_guard lk(state_->mu);
    id = state_->next++;
    // Stored before the fd is added, because the event can fire on the watcher thread at once.
    state_->callbacks.emplace(id, std::move(on_hangup));
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLONESHOT;  // HUP and ERR are always reported
  ev.data.u64 = id;
  if (::epoll_ctl(state_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::lock_guard lk(state_->mu);
    state_->callbacks.erase(id);
    return 0;
  }
  return id;
}

void HangupWatcher::Unwatch(int fd, std::uint64_t id) {
  if (id == 0) return;
  ::epoll_ctl(state_->epfd, EPOLL_CTL_DEL, fd, nullptr);
  // Declared before the lock, so what the callback captured is destroyed after the mutex is
  // released.
  std::function<void()> dropped;
  std::unique_lock lk(state_->mu);
  auto it = state_->callbacks.find(id);
  if (it != state_->callbacks.end()) {
    dropped = std::move(it->second);
    state_->callbacks.erase(it);
  }
  // The loop may already have claimed the callback, so wait for it to return; calling Unwatch from
  // inside that callback would wait forever.
  state_->cv.wait(lk, [&] { return state_->running != id; });
}

void HangupWatcher::Loop() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(state_->epfd, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      std::uint64_t id = events[i].data.u64;
      std::function<void()> fn;
      {
        std::lock_guard lk(state_->mu);
        auto it = state_->callbacks.find(id);
        // Unwatched after epoll_wait had fetched the event; ids are not reused, so a recycled fd
        // number cannot reach a newer callback.
        if (it == state_->callbacks.end()) continue;
        fn = std::move(it->second);
        state_->callbacks.erase(it);
        state_->running = id;
      }
      fn();
      {
        std::lock_guard lk(state_->mu);
        state_->running = 0;
      }
      state_->cv.notify_all();
    }
  }
}

}  // namespace tools::web
