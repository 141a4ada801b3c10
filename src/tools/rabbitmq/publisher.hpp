#pragma once
// Publisher: sends messages to one exchange over its own channel on the shared
// Connection. It declares the exchange (and optionally a queue bound to it),
// follows the connection's reconnects by reopening and redeclaring, and retries
// a failed publish with sigmoid backoff until the broker takes the message.
//
// Nothing is lost across a dropped connection: the channel runs in confirm
// mode and every message stays in a window until the broker confirms it; after
// a reconnect the unconfirmed ones are published again, in order, before
// anything new. A message the broker nacks is published again after a pause
// of a second, together with every message after it, in order; nothing new
// is written meanwhile. A message may therefore arrive twice, never zero
// times, and the last copies arrive in the order the messages were taken.
// Publish returns once the message is written; when kConfirmWindow messages (or
// kConfirmWindowBytes) await confirmation, Publish waits for room (or for ctx).
//
// Thread-safe: any number of threads may publish at once. Owns its watcher
// thread; Close or destruction stops it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "tools/backoff.hpp"
#include "tools/concurrency/channel.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace tools::rabbitmq {

using ExchangeParams = amqp::ExchangeParams;
using QueueParams = amqp::QueueParams;

// Per-channel prefetch limits (non-global).
struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

using Message = amqp::Publishing;

class Publisher;
using PublisherOption = std::function<void(Publisher&)>;
// A failed publish is retried with backoff.
PublisherOption PublisherWithRetries();
// Where the publisher logs; an empty config silences it.
PublisherOption PublisherWithLogger(LoggerConfig cfg);
// Also declares `queue` and binds it to the exchange with `binding_key`.
PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key);
// Ceiling of the publish backoff (default 15 s).
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max);
// Writes the publish context's trace into the message headers.
PublisherOption PublisherWithTraceInjection();
// The publisher's waits pass on `time` (RealTimeSource() by default, a
// simulated source in tests): the retry backoff of Publish, the backoff of
// reopening a channel that failed, and the one-second pause before nacked
// messages are written again. It must outlive the publisher.
PublisherOption PublisherWithTime(TimeSource& time);

class Publisher : public std::enable_shared_from_this<Publisher> {
 public:
  // Messages waiting for the broker's confirm, at most (the memory bound of a
  // publisher is about this many messages, or kConfirmWindowBytes of bodies).
  static constexpr std::size_t kConfirmWindow = 4096;
  static constexpr std::size_t kConfirmWindowBytes = 8u << 20;

  // Opens the channel and declares; the error of the step that failed otherwise.
  static Result<std::shared_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                         std::initializer_list<PublisherOption> options = {});
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes to the exchange with routing key `key`. With retries on and a
  // context that never ends this returns only once the message is in the
  // confirm window of a live channel (written, or written after the messages
  // before it, such as nacked ones waiting for their pause); a full confirm
  // window also makes it wait.
  // The message is taken by value: callers that are done with it move it in.
  [[nodiscard]] Error Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                              Message msg);
  // More than 10 failed attempts in a row, over all callers.
  bool Broken() const { return consecutiveErrors_.load() > 10; }
  // Stops the watcher and closes the channel. Unconfirmed messages are dropped.
  [[nodiscard]] Error Close();

  // Never waits: takes messages without properties, one per body, from the
  // front of `bodies` (moving them out) into the confirm window while it has
  // room and the channel is usable, writes them, and returns how many it
  // took; 0 when the window is full, the channel is down or the publisher is
  // detached. Taken messages are resent
  // after a reconnect like published ones, and numbered on with them (see
  // ConfirmedThrough). No retries here: the caller offers the rest again
  // later.
  std::size_t TryPublish(const std::string& key, std::span<std::string> bodies);
  // The count n such that the first n messages this publisher took (through
  // Publish or TryPublish, numbered from 1 in that order) are all confirmed.
  // Messages dropped by Close or a detach are never counted as confirmed.
  std::uint64_t ConfirmedThrough() const;
  // A usable channel is held (TryPublish may take messages).
  bool Ready() const;
  // The watcher ended: nothing more will be written or confirmed.
  bool Detached() const;

  // Blocks until every message published so far has been confirmed, or ctx ends.
  [[nodiscard]] Error WaitConfirmed(const Context& ctx);
  // Messages written but not yet confirmed (and those waiting to be written again).
  std::size_t Unconfirmed() const;

 private:
  friend PublisherOption PublisherWithRetries();
  friend PublisherOption PublisherWithLogger(LoggerConfig cfg);
  friend PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key);
  friend PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max);
  friend PublisherOption PublisherWithTraceInjection();
  friend PublisherOption PublisherWithTime(TimeSource& time);

  Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange);
  [[nodiscard]] Error prepareChannelAndTransport();
  [[nodiscard]] Error declareAndBind(amqp::Channel& ch, const std::string& bindingKey);
  void watchReconnect();
  void injectTrace(const Context& ctx, amqp::Table& headers) const;
  void log(const Context& ctx, const std::string& exchange, const std::string& key) const;
  // Waits one backoff step; a channel reopened meanwhile ends the wait early.
  [[nodiscard]] Error waitRetry(const Context& ctx, const Context& ready, Backoff& backoff);
  // The watcher ended: no more retries, nothing more will be confirmed.
  void detach();

  std::shared_ptr<Connection> Conn;
  ExchangeParams exchangeParams_;
  bool declareQueue_ = false;
  QueueParams queueParams_;
  std::string bindingKey_;
  bool retryPublish_ = false;
  std::chrono::nanoseconds maxTimeout_{std::chrono::seconds(15)};
  LoggerConfig loggerCfg_;
  TimeSource* time_ = &RealTimeSource();
  bool withTraceInjection_ = false;
  std::atomic<std::uint32_t> consecutiveErrors_{0};
  std::atomic<bool> connClosed_{false};

  // What the publishing threads, the watcher and the confirm callbacks (on the
  // connection's reader thread) share; the callbacks hold it, not the publisher.
  struct State;
  std::shared_ptr<State> state_;

  tools::Channel<bool> close_{1};  // the stop signal of the watcher
  std::thread watcher_;
};

}  // namespace tools::rabbitmq
