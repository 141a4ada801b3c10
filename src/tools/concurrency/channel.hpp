#pragma once
// Channel<T>: a hand-over queue between threads. Capacity 0 (the default) is an
// unbuffered hand-over: Send returns only once a receiver has taken the value.
// Every blocking operation also watches a Context and gives up at once when it
// ends. Select waits on several receive cases and a Context. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tools/concurrency/context.hpp"

namespace tools {

// Tells the core a spin-wait is in progress (frees resources for the sibling
// hyper-thread, saves power); where no such instruction is known, nothing.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

enum class ChanStatus { kOk, kClosed, kCancelled };

namespace detail {

// Wakes one Select call; shared by every channel it waits on.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
};

// Registers a wake-up of `cv` under `mu` for when ctx ends; removed on scope exit.
// Must be constructed and destroyed without `mu` held.
class CtxWake {
 public:
  CtxWake(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : wake_(ctx.Token(), Notify{&mu, &cv}) {}

 private:
  struct Notify {
    std::mutex* mu;
    std::condition_variable* cv;
    void operator()() const {
      std::lock_guard lk(*mu);
      cv->notify_all();
    }
  };
  std::stop_callback<Notify> wake_;
};

class ChannelBase {
 public:
  void AddWaiter(const std::shared_ptr<SelectWaiter>& w) {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(const std::shared_ptr<SelectWaiter>& w) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

 protected:
  // Call with mu_ held.
  void WakeAllLocked() {
    version_.fetch_add(1, std::memory_order_release);
    cv_.notify_all();
    for (auto& w : waiters_) w->Fire();
  }

  // Waits with mu_ held (via lk) until pred holds; pred must also watch ctx. A
  // hand-over partner usually answers within microseconds, far sooner than a
  // futex sleep and wake-up, so spin briefly on the state version first; only a
  // real sleep pays for registering a wake-up with the context.
  template <class Pred>
  void WaitLocked(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred) {
    if (pred()) return;
    const auto v = version_.load(std::memory_order_acquire);
    lk.unlock();
    // A short spin, then a few yields: enough for a partner that is running on
    // the other core, without stealing the core from one that is not.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
    for (int i = 1; version_.load(std::memory_order_acquire) == v; ++i) {
      CpuRelax();
      if (i % 32 == 0 && (std::chrono::steady_clock::now() > until || ctx.Done())) break;
    }
    for (int i = 0; i < 8 && version_.load(std::memory_order_acquire) == v; ++i) std::this_thread::yield();
    lk.lock();
    while (!pred()) {
      lk.unlock();
      {
        CtxWake wake(ctx, mu_, cv_);  // registered and removed without mu_ held
        lk.lock();
        cv_.wait(lk, pred);
        lk.unlock();
      }
      lk.lock();
    }
  }

  std::atomic<std::uint64_t> version_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<SelectWaiter>> waiters_;
};

}  // namespace detail

template <class T>
class Channel : public detail::ChannelBase {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // kOk once the value is taken (unbuffered) or queued (buffered); kClosed when the
  // channel is or becomes closed first; kCancelled when ctx ends first. The value
  // is dropped unless kOk.
  ChanStatus Send(const Context& ctx, T value) {
    std::unique_lock lk(mu_);
    const std::size_t room = capacity_ == 0 ? 1 : capacity_;
    WaitLocked(lk, ctx, [&] { return closed_ || ctx.Done() || items_.size() < room; });
    if (closed_) return ChanStatus::kClosed;
    if (ctx.Done()) return ChanStatus::kCancelled;
    items_.push_back(std::move(value));
    const std::uint64_t seq = ++pushed_;
    WakeAllLocked();
    if (capacity_ > 0) return ChanStatus::kOk;
    WaitLocked(lk, ctx, [&] { return taken_ >= seq || closed_ || ctx.Done(); });
    if (taken_ >= seq) return ChanStatus::kOk;
    // Not taken: withdraw it (it is the only item an unbuffered channel holds).
    items_.pop_back();
    --pushed_;
    WakeAllLocked();
    return closed_ ? ChanStatus::kClosed : ChanStatus::kCancelled;
  }

  // Without blocking: queues the value when a buffered channel has room, or
  // when a receiver of an unbuffered one is waiting at this moment (the value is
  // then taken by that receiver, or stays receivable after Close). False, and the
  // value dropped, otherwise or once closed.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? (receiving_ == 0 && waiters_.empty()) || !items_.empty() : items_.size() >= capacity_)
      return false;
    items_.push_back(std::move(value));
    ++pushed_;
    WakeAllLocked();
    return true;
  }
  // A value, or nullopt with *status kClosed (closed and drained) or kCancelled.
  std::optional<T> Recv(const Context& ctx, ChanStatus* status = nullptr) {
    std::unique_lock lk(mu_);
    ++receiving_;
    WaitLocked(lk, ctx, [&] { return !items_.empty() || closed_ || ctx.Done(); });
    --receiving_;
    return TakeLocked(ctx, status);
  }

  // Without blocking: a value when one is ready.
  std::optional<T> TryRecv(ChanStatus* status = nullptr) {
    std::lock_guard lk(mu_);
    if (items_.empty() && !closed_) {
      if (status) *status = ChanStatus::kCancelled;
      return std::nullopt;
    }
    return TakeLocked(Context(), status);
  }

  // True when a receive would not block.
  bool Ready() {
    std::lock_guard lk(mu_);
    return !items_.empty() || closed_;
  }

  // Wakes every sender and receiver; queued values can still be received.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    WakeAllLocked();
  }

 private:
  std::optional<T> TakeLocked(const Context& ctx, ChanStatus* status) {
    if (!items_.empty()) {
      std::optional<T> v(std::move(items_.front()));
      items_.pop_front();
      ++taken_;
      WakeAllLocked();
      if (status) *status = ChanStatus::kOk;
      return v;
    }
    if (status) *status = closed_ ? ChanStatus::kClosed : (ctx.Done() ? ChanStatus::kCancelled : ChanStatus::kOk);
    return std::nullopt;
  }

  const std::size_t capacity_;
  std::deque<T> items_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  int receiving_ = 0;  // receivers blocked in Recv
  bool closed_ = false;
};

// One receive case of Select: `on` gets the value, or nullopt when the channel is
// closed and drained.
template <class T>
struct RecvCase {
  Channel<T>& ch;
  std::function<void(std::optional<T>)> on;

  bool TryFire() {
    if (!ch.Ready()) return false;
    ChanStatus st;
    auto v = ch.TryRecv(&st);
    if (!v && st != ChanStatus::kClosed) return false;  // raced with another receiver
    on(std::move(v));
    return true;
  }
  detail::ChannelBase& Base() { return ch; }
};

template <class T>
RecvCase<T> OnRecv(Channel<T>& ch, std::function<void(std::optional<T>)> on) {
  return RecvCase<T>{ch, std::move(on)};
}

// Waits until one case fires (returns its index, cases tried in order) or ctx ends
// (returns -1; a ready case is still preferred over an ended context).
template <class... Cases>
int Select(const Context& ctx, Cases... cases) {
  auto waiter = std::make_shared<detail::SelectWaiter>();
  auto try_all = [&]() -> int {
    int idx = 0, fired = -1;
    ((fired < 0 && cases.TryFire() ? fired = idx : 0, ++idx), ...);
    return fired;
  };
  if (int i = try_all(); i >= 0) return i;
  (cases.Base().AddWaiter(waiter), ...);
  int result = -1;
  {
    std::stop_callback wake(ctx.Token(), [waiter] { waiter->Fire(); });
    for (;;) {
      if (int i = try_all(); i >= 0) {
        result = i;
        break;
      }
      if (ctx.Done()) break;
      std::unique_lock lk(waiter->mu);
      waiter->cv.wait(lk, [&] { return waiter->fired; });
      waiter->fired = false;
    }
  }
  (cases.Base().RemoveWaiter(waiter), ...);
  return result;
}

}  // namespace tools
