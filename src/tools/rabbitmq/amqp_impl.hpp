#pragma once
// Internals of the AMQP client (see amqp.hpp for what it does and why each
// connection has an owner thread), shared by its parts:
//   amqp_connection.cpp       a connection's state and owner thread: the frame
//                             loop, the watchdog, the end of a connection and
//                             its close notices;
//   amqp_dial.cpp             TCP connect, login and Dial;
//   amqp_channel.cpp          opening channels, their operations and the acks of
//                             deliveries;
//   amqp_publish_encoder.cpp  the batched publish path: frames encoded here and
//                             written with one send, beside librabbitmq's;
//   amqp_tables.cpp           field tables and message properties (amqp_tables.hpp);
//   amqp_uri.cpp              ParseURI.
// Private to those files.
#include <amqp.h>
#include <amqp_framing.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::rabbitmq::amqp {

using Clock = std::chrono::steady_clock;

// A librabbitmq status as an error, in the library's words.
inline Error StatusError(int status) { return Error::New(amqp_error_string2(status)); }

// The broker's own words for a channel or connection exception.
Error BrokerException(std::uint16_t code, const amqp_bytes_t& text);

// Offers a close notice: err (when there is one) goes to a queue with room or a
// waiting reader, and the queue is closed.
void Offer(const std::shared_ptr<tools::Channel<Error>>& q, const Error& err);

// What calls on a channel or connection that ended without an error of its own fail with.
inline const Error kChannelClosed = Error::New("channel/connection is not open");

// ---------------------------------------------------------------------------
// State shared by a connection's owner thread and its callers.

class ChannelImpl {
 public:
  ChannelImpl(std::weak_ptr<Connection> conn, Connection::Impl* impl, std::uint16_t id)
      : conn_(std::move(conn)), impl_(impl), id_(id) {}

  // Everything below is guarded by the connection's library lock, except where
  // the owner thread uses it alone (the content being assembled).
  std::weak_ptr<Connection> conn_;
  Connection::Impl* impl_;
  const std::uint16_t id_;
  bool closed_ = false;
  Error err_;
  bool confirm_ = false;
  std::uint64_t published_ = 0;
  ConfirmFunc on_confirm_;
  std::map<std::string, std::shared_ptr<tools::Channel<Delivery>>> consumers_;
  std::vector<std::shared_ptr<tools::Channel<Error>>> close_subs_;

  // A message whose header and body frames are still arriving (owner thread).
  std::optional<Delivery> assembling_;
  bool discard_ = false;  // the content belongs to a basic.return
  std::uint64_t remaining_ = 0;
};

// Shuts the socket down when one library call has been stuck for longer than
// `limit`: librabbitmq 0.11 can block in poll for ever on a peer that vanished.
// Checked once a second on `time` (the process's timer thread for the real
// source); shared with the timer callbacks, so it outlives the connection by
// as long as they need.
struct Watchdog {
  std::mutex mu;
  bool active = true;
  int fd = -1;
  std::chrono::nanoseconds limit{std::chrono::seconds(20)};
  TimeSource* time = &RealTimeSource();  // set before Arm, never changed after
  std::atomic<std::int64_t> busy_since{0};  // start of the current library call on `time`; 0 when idle
  TimeSource::TimerId timer = 0;

  // Now on `time`, in nanoseconds since its clock's epoch.
  std::int64_t NowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time->Now().time_since_epoch()).count();
  }

  // Checks the connection once a second until Stop.
  static void Arm(const std::shared_ptr<Watchdog>& w);
  void Stop();
};

struct Connection::Impl {
  amqp_connection_state_t state = nullptr;
  int fd = -1;
  int wake_fd = -1;

  // Every library call runs under `lib`; the watchdog sees how long the current one takes.
  std::mutex lib;
  std::shared_ptr<Watchdog> watchdog = std::make_shared<Watchdog>();

  std::map<std::uint16_t, std::weak_ptr<ChannelImpl>> channels;  // under lib
  std::uint16_t channel_max = 2047;
  std::uint32_t frame_max = 131072;
  std::uint16_t next_channel = 1;

  mutable std::mutex state_mu;  // guards the fields below
  bool closed = false;
  Error err;
  std::vector<std::shared_ptr<tools::Channel<Error>>> close_subs;
  std::vector<std::shared_ptr<tools::Channel<bool>>> blocked_subs;
  std::string local_addr;

  std::atomic<bool> stopping{false};
  std::thread owner;

  // Pending notices collected under `lib` and delivered after it is released.
  struct Confirm {
    std::shared_ptr<ChannelImpl> ch;
    std::uint64_t tag;
    bool multiple;
    bool ack;
  };

  class Call {
   public:
    explicit Call(Impl& i) : i_(i), lk_(i.lib) {
      i_.watchdog->busy_since.store(i_.watchdog->NowNanos(), std::memory_order_relaxed);
    }
    ~Call() { i_.watchdog->busy_since.store(0, std::memory_order_relaxed); }

   private:
    Impl& i_;
    std::unique_lock<std::mutex> lk_;
  };

  bool Closed() const {
    std::lock_guard lk(state_mu);
    return closed;
  }
  Error ClosedErr() const {
    std::lock_guard lk(state_mu);
    return err ? err : kChannelClosed;
  }

  void Wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // Ends the connection (under lib): every channel and subscriber learns of it.
  // An empty err means an orderly close.
  void Finish(const Error& e);
  // Marks a channel ended (under lib).
  static void CloseChannel(ChannelImpl& ch, const Error& e);
  // A library status of a call that is not a request-reply exchange. Any failure
  // leaves the connection in an unknown state, so it ends the connection.
  Error CheckStatus(int status);
  // The result of a request-reply exchange on channel `ch` (0: the connection).
  Error CheckReply(const amqp_rpc_reply_t& r, ChannelImpl* ch);

  void ReleaseChannelId(std::uint16_t id) { channels.erase(id); }

  // Owner thread: reads frames as they arrive and hands them on.
  void Run();
  // Reads every frame available now (under lib), counting them in `frames`;
  // false once the connection ended.
  bool Drain(std::vector<Confirm>& confirms, std::size_t& frames);
  void HandleFrame(const amqp_frame_t& frame, std::vector<Confirm>& confirms);
  void HandleMethod(std::uint16_t channel, const amqp_method_t& m, std::vector<Confirm>& confirms);
  std::shared_ptr<ChannelImpl> FindChannel(std::uint16_t id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second.lock();
  }
  void Deliver(ChannelImpl& ch);
};

// Runs fn under the connection's library lock when the channel is usable.
template <class F>
auto WithChannel(ChannelImpl& ch, F fn) -> decltype(fn(std::declval<Connection::Impl&>())) {
  auto conn = ch.conn_.lock();
  if (!conn) return Fail(kChannelClosed);
  Connection::Impl& i = *ch.impl_;
  Connection::Impl::Call call(i);
  if (ch.closed_) return Fail(ch.err_ ? ch.err_ : kChannelClosed);
  if (i.Closed()) return Fail(i.ClosedErr());
  auto r = fn(i);
  // Frames that arrived during a request-reply exchange wait in the library's
  // queue; let the owner thread hand them on.
  if (amqp_frames_enqueued(i.state) || amqp_data_in_buffer(i.state)) i.Wake();
  return r;
}

inline Error ToError(const Status& s) { return s ? Error() : s.error(); }

}  // namespace tools::rabbitmq::amqp
