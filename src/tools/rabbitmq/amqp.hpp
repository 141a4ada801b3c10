#pragma once
// A small AMQP 0-9-1 client on librabbitmq: connections, channels, declarations,
// publishing with confirms, consuming and acknowledgements.
//
// librabbitmq is neither thread-safe per connection nor active between calls
// (heartbeats and the broker's Connection.Close are only seen while a call
// waits for frames). So each Connection has one owner thread that reads all the
// time: it answers heartbeats, notices a close at once, hands publisher
// confirms and deliveries to their channels, and is the only thread that ever
// waits for frames. Every library call from any thread runs under the
// connection's lock, and a watchdog shuts the socket down when one call has
// been stuck for twice the heartbeat interval (librabbitmq 0.11 can block in
// poll for ever on a peer that vanished).
//
// All operations are thread-safe. Errors are returned as values; after the
// first connection-level failure every operation fails with the same error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "tools/concurrency/channel.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::rabbitmq::amqp {

// One value of an AMQP field table. Integers of every width read as int64,
// both float kinds as double, long and byte strings as string; kinds this
// client does not use (arrays, nested tables, decimals) read as monostate.
using FieldValue = std::variant<std::monostate, bool, std::int64_t, double, std::string>;
using Table = std::vector<std::pair<std::string, FieldValue>>;

// The publishing record: every property is sent only when set (non-empty,
// non-zero), so a default Publishing carries no properties at all.
struct Publishing {
  Table Headers;
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;  // 1 transient, 2 persistent
  std::uint8_t Priority = 0;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageId;
  std::uint64_t Timestamp = 0;  // seconds since the epoch
  std::string Type;
  std::string UserId;
  std::string AppId;
  std::string Body;
};

class ChannelImpl;

// One message taken from a queue.
struct Delivery {
  Table Headers;
  std::string ContentType;
  std::string ContentEncoding;
  std::uint8_t DeliveryMode = 0;
  std::uint8_t Priority = 0;
  std::string CorrelationId;
  std::string ReplyTo;
  std::string Expiration;
  std::string MessageId;
  std::uint64_t Timestamp = 0;
  std::string Type;
  std::string UserId;
  std::string AppId;

  std::string ConsumerTag;
  std::uint64_t DeliveryTag = 0;
  bool Redelivered = false;
  std::string Exchange;
  std::string RoutingKey;
  std::string Body;

  // Acknowledge or reject on the channel that received it; "delivery not
  // initialized" for a delivery that did not come from a channel.
  [[nodiscard]] Error Ack(bool multiple) const;
  [[nodiscard]] Error Reject(bool requeue) const;

  std::weak_ptr<ChannelImpl> channel;
};

struct DialOptions {
  std::chrono::seconds Heartbeat{10};
  std::chrono::seconds ConnectTimeout{30};
  // Limit of one request-reply exchange (declarations, channel opens).
  std::chrono::seconds RPCTimeout{10};
  // Where the watchdog's once-a-second check runs and measures how long a
  // library call has been stuck; null for RealTimeSource() (a pointer keeps
  // the options a literal type). Must outlive the connection. The socket's
  // own timeouts and the library's heartbeats stay on real time.
  TimeSource* Time = nullptr;
};

// Parsed broker address; the user, password and vhost are percent-decoded.
struct URI {
  std::string Host;
  int Port = 5672;
  std::string User;
  std::string Password;
  std::string Vhost;
};
// Parses "amqp://user:pass@host:port/vhost". An empty vhost selects "/". The
// error text never repeats the URL (it holds the password).
Result<URI> ParseURI(const std::string& url);

class Channel;

// A broker connection. Connections come from Dial and are shared by their
// channels; the owner thread stops when the connection closes or fails.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Dials, logs in and starts the owner thread. ctx limits the dial.
  static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                                  DialOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a new channel.
  Result<std::shared_ptr<Channel>> OpenChannel();
  // Closes the connection in an orderly way (Connection.Close handshake).
  [[nodiscard]] Error Close();
  bool IsClosed() const;
  std::string LocalAddr() const;
  // The error that ended the connection (empty after an orderly Close).
  Error Err() const;

  // One-shot close notice, as the broker library's users expect: the queue is
  // offered the error (when the connection fails) and closed; after an orderly
  // Close it is closed without a value. Subscribing to a closed connection
  // delivers at once.
  void NotifyClose(std::shared_ptr<tools::Channel<Error>> queue);
  // Broker flow-control notices: true when the broker blocks publishers,
  // false when it unblocks them. Closed with the connection.
  void NotifyBlocked(std::shared_ptr<tools::Channel<bool>> queue);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  friend class Channel;
  friend class ChannelImpl;
  std::unique_ptr<Impl> impl_;
};

// Arguments of an exchange declaration, passed unchanged in this order.
struct ExchangeParams {
  std::string Name;
  std::string Kind;  // the exchange type, such as "topic"
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  Table Args{};
};

// Arguments of a queue declaration, passed unchanged in this order; an empty
// name lets the broker name the queue.
struct QueueParams {
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  Table Args{};
};

struct ConsumeArgs {
  std::string Queue;
  std::string ConsumerTag;
  bool AutoAck = false;
  bool Exclusive = false;
  bool NoLocal = false;
  bool NoWait = false;
  Table Args{};
};

// Called on the connection's owner thread, without its lock, for each confirm:
// every tag up to `tag` when `multiple`, else `tag` alone; `ack` false for a nack.
using ConfirmFunc = std::function<void(std::uint64_t tag, bool multiple, bool ack)>;

// One AMQP channel. Operations fail once the channel or its connection closed.
class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  [[nodiscard]] Error ExchangeDeclare(const ExchangeParams& args);
  // The queue's name as the broker returned it (generated for an empty name).
  Result<std::string> QueueDeclare(const QueueParams& args);
  [[nodiscard]] Error QueueBind(const std::string& queue, const std::string& key, const std::string& exchange,
                                const Table& args);
  [[nodiscard]] Error Qos(std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global);
  // Puts the channel in confirm mode; confirms go to `on_confirm`. Publishes
  // are then numbered from 1 in the order Publish returns their tags.
  [[nodiscard]] Error Confirm(ConfirmFunc on_confirm);
  // Writes one message. In confirm mode the result is the message's delivery
  // tag; otherwise 0. Success only means the bytes left for the broker.
  Result<std::uint64_t> Publish(const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                                const Publishing& msg);
  // Appends the frames of one basic.publish to `out`, for WriteEncoded: the
  // fast path for messages without properties (false, and nothing appended,
  // for a message with properties or a name longer than 255 bytes).
  bool EncodePublish(std::string& out, const std::string& exchange, const std::string& key, bool mandatory,
                     bool immediate, const Publishing& msg) const;
  // Writes frames made by EncodePublish for `count` messages with one send;
  // in confirm mode they take the next `count` delivery tags. A failed write
  // ends the connection.
  [[nodiscard]] Error WriteEncoded(std::string_view frames, std::size_t count);

  // A started consumer: its tag (the broker's when none was asked for) and its
  // deliveries, a queue that is closed when the consumer is cancelled or the
  // channel ends.
  struct Consumer {
    std::string Tag;
    std::shared_ptr<tools::Channel<Delivery>> Deliveries;
  };
  Result<Consumer> Consume(const ConsumeArgs& args);
  [[nodiscard]] Error Cancel(const std::string& consumer_tag);
  [[nodiscard]] Error Ack(std::uint64_t tag, bool multiple);
  [[nodiscard]] Error Reject(std::uint64_t tag, bool requeue);
  [[nodiscard]] Error Close();
  bool IsClosed() const;
  // Closed (without a value, or with the broker's error) when the channel ends.
  void NotifyClose(std::shared_ptr<tools::Channel<Error>> queue);
  std::uint16_t Id() const;

 private:
  friend class Connection;
  explicit Channel(std::shared_ptr<ChannelImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<ChannelImpl> impl_;
};

}  // namespace tools::rabbitmq::amqp
