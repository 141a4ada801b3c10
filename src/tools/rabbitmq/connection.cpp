/*
 * Keeps one broker connection usable across outages. A watcher thread waits for the close notice
 * of the current amqp connection; an error makes it dial through the factory, with a backoff wait
 * before each attempt, and swap the new connection in, while an end without error finishes the
 * watch. Calls such as Channel and IsClosed go to whichever connection is current, read under
 * connMu_. Subscribers are kept under mu_ and are told once, when a reconnect finishes or the
 * connection closes for good. Close stops the watcher before it touches the connection.
 */
#include "tools/rabbitmq/connection.hpp"

#include <exception>
#include <mutex>

#include "tools/backoff.hpp"
#include "tools/text/format.hpp"

namespace tools::rabbitmq {

using namespace std::chrono_literals;

namespace {

class Nop final : public tools::ContextLogger {
 public:
  void LogWithCtx(const Context&, Level, std::string) override {}
  bool Enabled(Level) const override { return false; }
};

constexpr auto kReconnectMaxTimeout = 15s;

// Closing the queue is the signal that always comes: an empty err means no value precedes it, and
// an error that finds no room is dropped rather than blocking the caller, which may hold mu_.
void Offer(const std::shared_ptr<tools::Channel<Error>>& q, const Error& err) {
  // Delivered only when the queue has room or its reader waits right now.
  if (err) (void)q->TrySend(err);
  q->Close();
}

}  // namespace

tools::ContextLogger* DefaultLogger() { return &tools::DefaultLogger(); }

tools::ContextLogger* NopLogger() {
  static Nop nop;
  return &nop;
}

ConnectionOption ConnectionWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Connection& c) { c.loggerCfg_ = cfg; };
}

ConnectionOption ConnectionWithTime(TimeSource& time) {
  // Only the address is kept, so the time source must outlive the connection.
  return [&time](Connection& c) { c.time_ = &time; };
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, to be passed without brackets: "::1" and "5672" give
  // "[::1]:5672".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string BrokerURL(const std::string& user, const std::string& password, const std::string& host,
                      const std::string& port, const std::string& vhost) {
  // The parts go in unescaped, so characters reserved in URLs must arrive percent-encoded. An
  // empty vhost leaves a trailing slash, which ParseURI reads as the default virtual host.
  return Sprintf("amqp://%s:%s@%s/%s", user, password, JoinHostPort(host, port), vhost);
}

Connection::Connection(std::shared_ptr<amqp::Connection> first, Factory factory)
    : conn_(std::move(first)), connectionFactory_(std::move(factory)), loggerCfg_{DefaultLogger(), nullptr} {
  auto [ctx, cancel] = WithCancel(Context::Background());
  watchCtx_ = ctx;
  stopWatch_ = cancel;
}

std::shared_ptr<Connection> Connection::NewConnection(std::shared_ptr<amqp::Connection> first, Factory factory,
                                                      std::initializer_list<ConnectionOption> options) {
  std::shared_ptr<Connection> c(new Connection(std::move(first), std::move(factory)));
  // Options write loggerCfg_ and time_ without a lock, so they must run before Start creates the
  // thread that reads them.
  for (const auto& opt : options) opt(*c);
  c->Start();
  return c;
}

void Connection::Start() {
  // Set before the thread exists; set afterwards, it could overwrite the false of a watcher that
  // had already finished.
  watching_ = true;
  watcher_ = std::thread([this] {
    watchReconnect(watchCtx_);
    watching_ = false;
  });
}

Connection::~Connection() {
  // The watcher uses this object through a bare pointer, so it must be gone before the members
  // are. Cancelling first wakes it from its wait; after Close there is no thread left to join.
  stopWatch_();
  if (watcher_.joinable()) watcher_.join();
}

void Connection::LogAsync(const Context& ctx, Level level, std::string message) const {
  LogRelay::Global().Log(loggerCfg_.Logger, ctx, level, std::move(message));
}

std::shared_ptr<amqp::Connection> Connection::Underlying() const {
  // The lock covers only the pointer copy. A caller keeps its connection alive even if a reconnect
  // replaces it meanwhile.
  std::lock_guard lk(connMu_);
  return conn_;
}

void Connection::SetUnderlying(std::shared_ptr<amqp::Connection> c) {
  std::lock_guard lk(connMu_);
  conn_ = std::move(c);
}

void Connection::watchReconnect(const Context& ctx) {
  for (;;) {
    LogAsync(ctx, Level::kInfo, "tools rabbitmq Connection watchReconnect start");
    // A notice closes its queue, so each round needs a new one. The room for one error lets the
    // notice arrive before Recv starts waiting.
    auto closed = std::make_shared<tools::Channel<Error>>(1);
    if (auto cur = Underlying()) {
      cur->NotifyClose(closed);
    } else {
      // With no connection, the closed queue ends Recv at once without an error, which counts as
      // an orderly close below.
      closed->Close();
    }
    ChanStatus st;
    std::optional<Error> got = closed->Recv(ctx, &st);
    // Close or the destructor: a dead connection offers its error again on
    // every subscription, so its notice must not be taken for a new outage.
    if (ctx.Done()) return;
    if (!got || !*got) {
      broadcastClose(ctx, {});
      return;
    }
    LogAsync(ctx, Level::kWarning, Sprintf("tools rabbitmq Connection watchReconnect NotifyClose failed: %v", *got));
    if (Error err = attemptReconnect(ctx)) {
      // Close broadcasts the close for good itself.
      if (closed_.load()) return;
      LogAsync(ctx, Level::kError, Sprintf("tools rabbitmq Connection attemptReconnect failed: %v", err));
      broadcastReconnect(ctx, err);
      return;
    }
    LogAsync(ctx, Level::kInfo, "tools rabbitmq Connection attemptReconnect reconnected successfully");
    broadcastReconnect(ctx, {});
  }
}

Error Connection::attemptReconnect(const Context& ctx) {
  // A new policy per episode: every outage starts from the shortest delay.
  auto backoff = NewBackoff(kReconnectMaxTimeout, {BackoffWithLogger(loggerCfg_.Logger), BackoffWithTime(*time_)});
  reconnecting_.store(true);
  for (;;) {
    if (Error err = backoff->BackoffRetry(ctx))
      return Wrap(err, "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    auto c = connectionFactory_(ctx);
    // A failed dial stores null, so until one succeeds Channel fails at once and IsClosed reports
    // true.
    SetUnderlying(c ? *c : nullptr);
    if (c) {
      reconnecting_.store(false);
      return {};
    }
    LogAsync(ctx, Level::kInfo,
             Sprintf("tools rabbitmq Connection attemptReconnect connectionFactory failed: %s", c.error()));
  }
}

void Connection::broadcastClose(const Context& ctx, const Error& err) {
  std::unique_lock lk(mu_);
  // Set under the lock NotifyClose takes, so a subscriber is either in the list taken here or sees
  // the flag. A second broadcast finds the list empty and does nothing.
  closedForGood_ = true;
  auto subs = std::move(notifyClose_);
  notifyClose_.clear();
  notifyReconnect_.clear();
  LogAsync(ctx, Level::kInfo, "tools rabbitmq Connection broadcastClose");
  for (auto& q : subs) Offer(q, err);
}

void Connection::broadcastReconnect(const Context& ctx, const Error& err) {
  std::unique_lock lk(mu_);
  auto subs = std::move(notifyReconnect_);
  // A subscription serves one reconnect: both lists are emptied, so whoever wants the next event
  // must subscribe again.
  notifyReconnect_.clear();
  notifyClose_.clear();
  LogAsync(ctx, Level::kInfo, "tools rabbitmq Connection broadcastReconnect");
  for (auto& q : subs) Offer(q, err);
}

void Connection::Close(const Context& ctx) {
  // A concurrent second caller waits here until the first has finished, then returns. Never call
  // Close from the watcher's thread, for instance inside the factory, as it would join itself.
  std::lock_guard once(closeMu_);
  if (closed_.exchange(true)) return;
  // The watcher goes first: left running, it would take the end of the
  // connection closed below for an outage and dial again, and a dial it
  // completed meanwhile would replace the connection being closed.
  stopWatch_();
  if (watcher_.joinable()) watcher_.join();
  auto* log = loggerCfg_.Logger;
  try {
    // A connection that already failed has nothing left to close.
    if (auto c = Underlying(); c && !c->IsClosed()) {
      if (Error err = c->Close(); err && log)
        log->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close Close failed: %v", err);
    }
  } catch (const std::exception& e) {
    if (log) log->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close recover: %v", e.what());
  }
  broadcastClose(ctx, {});
}

std::shared_ptr<tools::Channel<Error>> Connection::NotifyClose(std::shared_ptr<tools::Channel<Error>> queue) {
  std::unique_lock lk(mu_);
  if (closedForGood_) {
    // No broadcast will ever come: a subscriber that came late must not wait for one.
    queue->Close();
    return queue;
  }
  notifyClose_.push_back(queue);
  return queue;
}

std::shared_ptr<tools::Channel<Error>> Connection::NotifyReconnect(std::shared_ptr<tools::Channel<Error>> queue) {
  std::unique_lock lk(mu_);
  if (!closedForGood_) notifyReconnect_.push_back(queue);
  return queue;
}

// The channel belongs to the connection current at this moment; after a reconnect, callers have to
// open another.
Result<std::shared_ptr<amqp::Channel>> Connection::Channel() {
  auto c = Underlying();
  if (!c) return Fail(Error::New("tools rabbitmq Connection: no connection to the broker"));
  return c->OpenChannel();
}

bool Connection::IsClosed() const {
  auto c = Underlying();
  return !c || c->IsClosed();
}

std::string Connection::LocalAddr() const {
  auto c = Underlying();
  return c ? c->LocalAddr() : "";
}

void Connection::NotifyBlocked(std::shared_ptr<tools::Channel<bool>> queue) {
  // The subscription is made on the current connection only and is not carried over to its
  // replacement. Without one, closing the queue keeps its reader from waiting for nothing.
  if (auto c = Underlying()) {
    c->NotifyBlocked(std::move(queue));
  } else {
    queue->Close();
  }
}

}  // namespace tools::rabbitmq
