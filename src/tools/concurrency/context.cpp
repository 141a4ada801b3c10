#include "tools/concurrency/context.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/concurrency/timer.hpp"

namespace tools {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::CancelState {
  std::stop_source source;
  mutable std::mutex mu;
  // Waiters of Wait/WaitUntil; notified once the stop has been requested.
  mutable std::condition_variable cv;
  // The first cause; set before the stop is requested, so callbacks see it.
  Error err;
  std::optional<Clock::time_point> deadline;
  TimerQueue::Id timer = 0;
  // The source of `timer` when it is not the process's timer queue.
  TimeSource* time = nullptr;

  // Withdraws the timer unless it has run or was withdrawn already; the
  // source is not used again after either, so a context kept beyond the life
  // of a simulated source (in a log record, say) is harmless once it ended.
  void CancelTimer() {
    TimerQueue::Id id;
    TimeSource* source;
    {
      std::lock_guard lk(mu);
      id = std::exchange(timer, 0);
      source = time;
    }
    if (!id) return;
    if (source) {
      source->Cancel(id);
    } else {
      TimerQueue::Global().Cancel(id);
    }
  }

  // Cancels this node when the parent's source stops. A weak reference: the
  // parent must not keep the child alive, and a child released by one of its own
  // callbacks stays alive until its Cancel returns.
  struct ParentLink {
    std::weak_ptr<CancelState> child;
    const CancelState* parent;
    void operator()() const {
      if (auto s = child.lock()) s->Cancel(parent->Cause());
    }
  };
  // Declared last: destroyed first, so a link running in the parent's cancelling
  // thread is waited for while the rest of this state is intact.
  std::optional<std::stop_callback<ParentLink>> parent_link;

  ~CancelState() { CancelTimer(); }

  Error Cause() const {
    std::lock_guard lk(mu);
    return err;
  }

  void Cancel(const Error& e) {
    {
      std::lock_guard lk(mu);
      if (!err) err = e;
    }
    // Runs the callbacks in this thread; a second Cancel returns at once.
    source.request_stop();
    // Taking the lock after the stop flag is set closes the gap between a
    // waiter's check and its sleep.
    { std::lock_guard lk(mu); }
    cv.notify_all();
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The cancel state governing this node (own, or inherited from the nearest
  // cancellable ancestor); null when no ancestor can be cancelled.
  std::shared_ptr<CancelState> state;
  std::optional<std::pair<std::string, std::any>> value;
  std::shared_ptr<trace::Span> span;
  bool has_span = false;
};

Context::Context() = default;

const Context::CancelState* Context::State() const {
  return node_ ? node_->state.get() : nullptr;
}

bool Context::Done() const {
  auto* s = State();
  return s && s->source.stop_requested();
}

Error Context::Err() const {
  auto* s = State();
  if (!s || !s->source.stop_requested()) return {};
  return s->Cause();
}

std::stop_token Context::Token() const {
  auto* s = State();
  return s ? s->source.get_token() : std::stop_token();
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto* s = State();
  if (!s) return std::nullopt;
  return s->deadline;  // immutable after construction
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->value && n->value->first == key) return &n->value->second;
  return nullptr;
}

std::shared_ptr<trace::Span> Context::Span() const {
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->has_span) return n->span;
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = node_ ? node_->state : nullptr;
  n->value.emplace(std::move(key), std::move(value));
  return Context(std::move(n));
}

Context Context::WithSpan(std::shared_ptr<trace::Span> span) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->state = node_ ? node_->state : nullptr;
  n->span = std::move(span);
  n->has_span = true;
  return Context(std::move(n));
}

void Context::Wait() const {
  auto* s = State();
  if (!s) {
    // Never done: block for ever, as a receive on a nil channel would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s->mu);
  s->cv.wait(lk, [&] { return s->source.stop_requested(); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  auto* s = State();
  if (!s) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lk(s->mu);
  return s->cv.wait_until(lk, until, [&] { return s->source.stop_requested(); });
}

std::pair<Context, CancelFunc> Context::NewChild(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  state->deadline = parent.Deadline();
  const bool own_deadline = deadline && (!state->deadline || *deadline < *state->deadline);
  if (own_deadline) state->deadline = deadline;

  auto n = std::make_shared<Node>();
  n->parent = parent.node_;
  n->state = state;

  if (const auto& parent_state = parent.node_ ? parent.node_->state : nullptr)
    state->parent_link.emplace(parent_state->source.get_token(), CancelState::ParentLink{state, parent_state.get()});
  if (own_deadline) {
    if (*deadline <= Clock::now()) {
      state->Cancel(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<CancelState> weak = state;
      state->timer = TimerQueue::Global().At(*deadline, [weak] {
        if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
      });
    }
  }
  CancelFunc cancel = [state] {
    state->Cancel(ErrCanceled);
    // Frees the timer now rather than at the deadline or when the state goes.
    state->CancelTimer();
  };
  return {Context(std::move(n)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::NewTimedChild(const Context& parent, Clock::duration timeout,
                                                      TimeSource& time) {
  auto [child, cancel] = NewChild(parent, std::nullopt);
  if (timeout <= Clock::duration::zero()) {
    // As with a deadline in the past: done before anyone sees the child.
    child.node_->state->Cancel(ErrDeadlineExceeded);
    return {std::move(child), std::move(cancel)};
  }
  auto state = child.node_->state;
  std::weak_ptr<CancelState> weak = state;
  // Under the lock: a timer that runs at once on another thread finds its id set.
  std::lock_guard lk(state->mu);
  state->time = &time;
  state->timer = time.After(timeout, [weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lk(s->mu);
        s->timer = 0;  // run: nothing left to withdraw
      }
      s->Cancel(ErrDeadlineExceeded);
    }
  });
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Context::NewChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  return Context::NewChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout, TimeSource& time) {
  if (&time == &RealTimeSource()) return WithTimeout(parent, timeout);
  return Context::NewTimedChild(parent, timeout, time);
}

Error Sleep(const Context& ctx, Context::Clock::duration d, TimeSource& time) {
  if (&time == &RealTimeSource()) {
    if (ctx.WaitFor(d)) return ctx.Err();
    return {};
  }
  if (Error err = ctx.Err()) return err;
  auto [timer, cancel] = WithTimeout(ctx, d, time);
  timer.Wait();
  cancel();
  return ctx.Err();
}

Context WithoutCancel(const Context& parent) {
  // A node without cancel state hides the ancestors' cancellation but still finds
  // their values and span by walking up.
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  return Context(std::move(n));
}

}  // namespace tools
