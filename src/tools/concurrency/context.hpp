#pragma once
// Context: cancellation, deadline, request-scoped values and the current span,
// passed first to every blocking call. A Context is an immutable, cheap handle;
// derived contexts form a tree in which cancelling a node cancels its subtree.
// Cancellation is a std::stop_source per cancellable node; react to it with a
// std::stop_callback on Token(). All operations are thread-safe.

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "tools/errors/error.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools {

namespace trace {
class Span;
}

// Sentinels returned by Context::Err.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never done, no values, no span.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; no error before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // The nearest value stored under key, or null.
  const std::any* Value(std::string_view key) const;
  template <class T>
  const T* ValueAs(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // The current span, or null.
  std::shared_ptr<trace::Span> Span() const;

  Context WithValue(std::string key, std::any value) const;
  Context WithSpan(std::shared_ptr<trace::Span> span) const;

  // Blocks until the context is done. Every waiter wakes at once on cancellation.
  void Wait() const;
  // Blocks until done or `until`; true when done.
  bool WaitUntil(Clock::time_point until) const;
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

  // Stopped when the context is done; stop_possible() is false for a context that
  // can never be done. A std::stop_callback on it runs once: at once in the
  // registering thread if the context is done already, otherwise in the cancelling
  // thread (so it must not block); its destructor waits for a run in progress in
  // another thread. By the time a callback runs, Err() gives the cause.
  std::stop_token Token() const;

  struct Node;
  struct CancelState;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Clock::duration, TimeSource&);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static std::pair<Context, std::function<void()>> NewChild(const Context& parent,
                                                            std::optional<Clock::time_point> deadline);
  // A child cancelled when `timeout` has passed on `time` (not TimerQueue's clock).
  static std::pair<Context, std::function<void()>> NewTimedChild(const Context& parent, Clock::duration timeout,
                                                                 TimeSource& time);
  const CancelState* State() const;
  std::shared_ptr<const Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by the returned function or by the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled at `deadline` (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// The same, with the timeout counted on `time`: the child ends with
// ErrDeadlineExceeded once `timeout` has passed on that source (a timeout of
// zero or less: at once), or with the parent or the returned function. With
// RealTimeSource() it is the overload above. With another source (a simulated
// one in tests) Deadline() stays the parent's, since a point on that source's
// clock is not one on the steady clock that callers compare it with; `time`
// must outlive the child until the timeout has passed or the child was
// cancelled (after that the child never uses it again).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout, TimeSource& time);

// Waits until `d` has passed on `time` or ctx is done, whichever comes first:
// no error when the time passed, ctx.Err() when ctx ended first (at once for
// a context that is done already). With RealTimeSource() it is ctx.WaitFor(d).
// Thread-safe; `time` must outlive the call.
Error Sleep(const Context& ctx, Context::Clock::duration d, TimeSource& time = RealTimeSource());

// A context that keeps the values and span of `parent` but is never cancelled
// (used for clean-up that must run after the request ends).
Context WithoutCancel(const Context& parent);

}  // namespace tools
