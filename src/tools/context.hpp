#pragma once
// Context: cancellation, deadline, request-scoped values and the current span,
// passed first to every blocking call. A Context is an immutable, cheap handle;
// derived contexts form a tree in which cancelling a node cancels its subtree.
// All operations are thread-safe.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tools/error.hpp"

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
  using CallbackId = std::uint64_t;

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

  // Runs fn once when the context is done (at once, in this thread, if it already
  // is). fn runs in the cancelling thread and must not block. Returns 0 when fn ran
  // at once or the context can never be done.
  CallbackId OnDone(std::function<void()> fn) const;
  // Removes a callback; after it returns the callback is not running and won't run.
  void RemoveOnDone(CallbackId id) const;

  struct Node;
  struct CancelState;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  explicit Context(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  const CancelState* State() const;
  std::shared_ptr<const Node> node_;
};

using CancelFunc = std::function<void()>;

// A child that is cancelled by the returned function or by the parent.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that is also cancelled at `deadline` (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);

// A context that keeps the values and span of `parent` but is never cancelled
// (used for clean-up that must run after the request ends).
Context WithoutCancel(const Context& parent);

}  // namespace tools
