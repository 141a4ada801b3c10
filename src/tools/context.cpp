/*
 * Builds a tree of nodes in which each node points to its parent and, where cancellation applies,
 * to a shared cancel state. Lookups of values and spans walk up the parents, while cancellation
 * travels down: a cancellable child registers a callback with its parent's state, and cancelling a
 * state records the error, wakes the waiters and then runs its callbacks. Deadlines add a timer
 * that cancels the same state. The state's mutex guards the error, the callback table and the
 * running marker, and is released before a callback runs.
 */
#include "tools/context.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/timer.hpp"
#include "tools/trace.hpp"

namespace tools {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::CancelState {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Error err;
  // Mirrors `err` being set, so Done() on hot paths needs no lock.
  std::atomic<bool> done{false};
  // Read without the lock, so it may be written only before the context is handed to the caller.
  std::optional<Clock::time_point> deadline;
  std::map<CallbackId, std::function<void()>> callbacks;
  // Starts at 1 because id 0 means that no callback was registered.
  CallbackId next_id = 1;
  // Id of the callback currently running, so RemoveOnDone can wait for it.
  CallbackId running = 0;
  std::thread::id running_thread;
  mutable std::condition_variable running_cv;

  // The first call wins: a cancel function called after the deadline has passed leaves
  // ErrDeadlineExceeded in place.
  void Cancel(const Error& e) {
    std::map<CallbackId, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      // Pairs with the acquire load in Done().
      done.store(true, std::memory_order_release);
      // Taking the table out lets the callbacks run without mu, so they can call Err() or OnDone()
      // on this context without deadlock. The map's order makes them run in order of registration.
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) {
      {
        std::lock_guard lk(mu);
        running = id;
        running_thread = std::this_thread::get_id();
      }
      fn();
      {
        std::lock_guard lk(mu);
        running = 0;
      }
      running_cv.notify_all();
    }
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // The cancel state governing this node (own, or inherited from the nearest
  // cancellable ancestor); null when no ancestor can be cancelled.
  std::shared_ptr<CancelState> state;
  std::optional<std::pair<std::string, std::any>> value;
  std::shared_ptr<trace::Span> span;
  // Tells a node that sets a null span, which hides the ancestors' span, from a node that sets
  // none.
  bool has_span = false;
};

Context::Context() = default;

const Context::CancelState* Context::State() const { return node_ ? node_->state.get() : nullptr; }

bool Context::Done() const {
  auto* s = State();
  return s && s->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  auto* s = State();
  if (!s) return {};
  std::lock_guard lk(s->mu);
  return s->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  auto* s = State();
  if (!s) return std::nullopt;
  return s->deadline;  // immutable after construction
}

// The pointer refers into a node, so it stays valid only while some context still holds that node.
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
  // Sharing the state rather than making a new one means that cancelling the parent ends this
  // context too, with no callback needed.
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
  s->cv.wait(lk, [&] { return static_cast<bool>(s->err); });
}

bool Context::WaitUntil(Clock::time_point until) const {
  auto* s = State();
  if (!s) {
    std::this_thread::sleep_until(until);
    return false;
  }
  std::unique_lock lk(s->mu);
  // The predicate is checked under mu before sleeping and again at the time limit, so a context
  // already done returns true at once.
  return s->cv.wait_until(lk, until, [&] { return static_cast<bool>(s->err); });
}

Context::CallbackId Context::OnDone(std::function<void()> fn) const {
  auto* cs = State();
  if (!cs) return 0;
  auto* s = const_cast<CancelState*>(cs);
  {
    // Checking err and adding the callback under one lock means that Cancel either finds it in the
    // table or has already set err, in which case fn runs below.
    std::lock_guard lk(s->mu);
    if (!s->err) {
      CallbackId id = s->next_id++;
      s->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs after mu is released, because fn may lock it again, as the callback made by WithCancel
  // does.
  fn();
  return 0;
}

void Context::RemoveOnDone(CallbackId id) const {
  auto* cs = State();
  if (!cs || id == 0) return;
  auto* s = const_cast<CancelState*>(cs);
  // Keeps the removed callback until mu is released, so that destroying its captures cannot run
  // code under the lock.
  std::function<void()> dropped;
  std::unique_lock lk(s->mu);
  auto it = s->callbacks.find(id);
  if (it != s->callbacks.end()) {
    dropped = std::move(it->second);
    s->callbacks.erase(it);
    lk.unlock();
    return;
  }
  // Running right now in the cancelling thread: wait until it has finished, unless
  // this is that thread (a callback removing itself).
  if (s->running == id && s->running_thread == std::this_thread::get_id()) return;
  s->running_cv.wait(lk, [&] { return s->running != id; });
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::CancelState>();
  // The child only reports this deadline; it is the parent's timer that ends it, through the link
  // below.
  if (parent.node_ && parent.node_->state) state->deadline = parent.node_->state->deadline;
  auto n = std::make_shared<Context::Node>();
  n->parent = parent.node_;
  n->state = state;
  Context child(n);

  // Weak references only: the parent's callback table must not keep the child (or
  // the parent itself) alive.
  std::weak_ptr<Context::CancelState> weak = state;
  std::weak_ptr<Context::CancelState> weak_parent =
      parent.node_ ? parent.node_->state : std::shared_ptr<Context::CancelState>();
  // If the parent is already done, this runs the callback at once, so the child starts out
  // cancelled and link is 0.
  Context::CallbackId link = parent.OnDone([weak, weak_parent] {
    auto s = weak.lock();
    if (!s) return;
    Error err = ErrCanceled;
    if (auto p = weak_parent.lock()) {
      std::lock_guard lk(p->mu);
      // Passes on the parent's reason, so a child of a timed-out parent reports
      // ErrDeadlineExceeded.
      err = p->err;
    }
    s->Cancel(err);
  });
  // Calling this takes the child's entry out of the parent's table, where it would otherwise stay
  // until the parent is cancelled. A second call changes nothing.
  CancelFunc cancel = [state, parent, link] {
    parent.RemoveOnDone(link);
    state->Cancel(ErrCanceled);
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  // A parent due in 5 seconds makes a request for 30 pointless, so the child needs no timer of its
  // own and keeps the 5.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [child, cancel_parent_link] = WithCancel(parent);
  auto* state = const_cast<Context::CancelState*>(child.State());
  state->deadline = deadline;
  std::weak_ptr<Context::CancelState> weak = child.node_->state;
  // The weak reference keeps a pending timer from holding the state alive.
  auto timer = TimerQueue::Global().At(deadline, [weak] {
    if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded);
  });
  // A deadline already passed cancels the child before it is returned, so the caller need not wait
  // for the timer. If the timer or the parent came first, Cancel leaves that error in place.
  if (deadline <= Context::Clock::now()) {
    TimerQueue::Global().Cancel(timer);
    state->Cancel(ErrDeadlineExceeded);
  }
  CancelFunc cancel = [timer, inner = std::move(cancel_parent_link)] {
    TimerQueue::Global().Cancel(timer);
    inner();
  };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithoutCancel(const Context& parent) {
  // A node without cancel state hides the ancestors' cancellation but still finds
  // their values and span by walking up.
  auto n = std::make_shared<Context::Node>();
  // With state left null there is no deadline either, and a WithCancel made below this node gets
  // no link to the ancestors.
  n->parent = parent.node_;
  return Context(std::move(n));
}

}  // namespace tools
