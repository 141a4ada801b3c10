#pragma once
// The shared broker connection: wraps one underlying AMQP connection at a time,
// notices when it fails, dials again with sigmoid backoff until the broker is
// back, and tells its users (publishers, the consumer server) that it was
// closed for good or re-established, so that they reopen their channels.
//
// Thread-safe. Owns its watcher thread: Close, or else the destructor, stops
// and joins it (a reconnect in progress gives up).
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/concurrency/channel.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::rabbitmq {

// What a publisher logs about one published message.
struct LogParams {
  std::string ExchangeName;
  std::string Key;
};

// Where the broker package logs. A null Logger means no logging where a
// component says so; the Formatter renders a publisher's per-message line.
struct LoggerConfig {
  tools::ContextLogger* Logger = nullptr;
  std::function<std::string(const LogParams&)> Formatter;
};

// The process's plain logger (standard error), not the system logger.
tools::ContextLogger* DefaultLogger();
// Drops everything.
tools::ContextLogger* NopLogger();

class Connection;
using ConnectionOption = std::function<void(Connection&)>;
ConnectionOption ConnectionWithLogger(LoggerConfig cfg);
// The delays between dials of a reconnect (sigmoid backoff, whole seconds up
// to 15 s) pass on `time`: RealTimeSource() by default, a simulated source in
// tests. It must outlive the connection. The dials themselves stay real.
ConnectionOption ConnectionWithTime(TimeSource& time);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials a new underlying connection; ctx ends a dial in progress.
  using Factory = std::function<Result<std::shared_ptr<amqp::Connection>>(const Context&)>;

  // Watches `first` and redials with `factory` after it fails. Never fails.
  static std::shared_ptr<Connection> NewConnection(std::shared_ptr<amqp::Connection> first, Factory factory,
                                                   std::initializer_list<ConnectionOption> options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the connection for good, also during an outage: ends a reconnect
  // in progress, stops and joins the watcher, closes the underlying connection
  // (at most once) and broadcasts the close without an error. Returns once all
  // that is done; a concurrent call waits for it, a later one does nothing.
  // Never call it from the watcher thread (nothing here runs caller code
  // there). Never fails: errors are logged with ctx. Blocks for as long as the
  // close handshake of a silent peer takes (the watchdog of amqp::Connection
  // ends it).
  void Close(const Context& ctx);
  // One-shot subscriptions: the queue is offered the event's error without
  // waiting and then closed, so a closed queue without a value reads as "no
  // error". After any broadcast both lists are empty: subscribe again. Once
  // the close for good was broadcast, NotifyClose closes the queue at once and
  // NotifyReconnect keeps it but never offers it anything.
  std::shared_ptr<tools::Channel<Error>> NotifyClose(std::shared_ptr<tools::Channel<Error>> queue);
  std::shared_ptr<tools::Channel<Error>> NotifyReconnect(std::shared_ptr<tools::Channel<Error>> queue);
  // False during a reconnect and after Close or a reconnect that gave up.
  bool IsAlive() const { return !closed_.load() && !reconnecting_.load(); }
  // Whether the watcher thread still runs: it ends with Close, a reconnect
  // that gave up, or an orderly close of the underlying connection.
  bool WatcherRunning() const { return watching_.load(); }

  // Operations of the current underlying connection. Without one (between a
  // failed dial and the next success) Channel fails, IsClosed is true and the
  // others report empty results.
  Result<std::shared_ptr<amqp::Channel>> Channel();
  std::string ConnectionState() const { return ""; }  // no TLS
  bool IsClosed() const;
  std::string LocalAddr() const;
  void NotifyBlocked(std::shared_ptr<tools::Channel<bool>> queue);

  // The current underlying connection (may be null).
  std::shared_ptr<amqp::Connection> Underlying() const;
  const LoggerConfig& Logger() const { return loggerCfg_; }

 private:
  friend ConnectionOption ConnectionWithLogger(LoggerConfig cfg);
  friend ConnectionOption ConnectionWithTime(TimeSource& time);
  Connection(std::shared_ptr<amqp::Connection> first, Factory factory);
  void Start();

  void watchReconnect(const Context& ctx);
  Error attemptReconnect(const Context& ctx);
  void broadcastClose(const Context& ctx, const Error& err);
  void broadcastReconnect(const Context& ctx, const Error& err);
  void SetUnderlying(std::shared_ptr<amqp::Connection> c);
  // Log lines of the watcher never wait on the logger.
  void LogAsync(const Context& ctx, Level level, std::string message) const;

  mutable std::mutex connMu_;  // guards conn_
  std::shared_ptr<amqp::Connection> conn_;
  Factory connectionFactory_;
  std::atomic<bool> reconnecting_{false};
  std::mutex closeMu_;  // held for the whole of Close
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;  // guards both lists and closedForGood_
  std::vector<std::shared_ptr<tools::Channel<Error>>> notifyClose_;
  std::vector<std::shared_ptr<tools::Channel<Error>>> notifyReconnect_;
  bool closedForGood_ = false;
  LoggerConfig loggerCfg_;
  TimeSource* time_ = &RealTimeSource();

  Context watchCtx_;
  CancelFunc stopWatch_;
  std::atomic<bool> watching_{false};
  std::thread watcher_;
};

// "amqp://user:password@host:port/vhost" with every part inserted unchanged
// (reserved characters must already be percent-encoded); an IPv6 host is put in
// brackets. The result holds the password: never log it.
std::string BrokerURL(const std::string& user, const std::string& password, const std::string& host,
                      const std::string& port, const std::string& vhost);
// host:port, the host in brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace tools::rabbitmq
