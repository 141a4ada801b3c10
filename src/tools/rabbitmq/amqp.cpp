/*
 * Runs an AMQP client on top of librabbitmq. Dial connects a socket, logs in and starts one owner
 * thread, which reads incoming frames, assembles messages and puts them into consumer queues,
 * while callers send requests from their own threads. Both sides take the same library lock,
 * because a librabbitmq connection must not be used by two threads at once. A library failure ends
 * the whole connection, while a channel exception from the broker ends just that channel. Where
 * both locks are needed, the library lock is taken before the state lock.
 */
#include "tools/rabbitmq/amqp.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "tools/format.hpp"
#include "tools/timer.hpp"

namespace tools::rabbitmq::amqp {

namespace {

using Clock = std::chrono::steady_clock;

// Read from a steady clock, so a change of the wall clock can't make a library call look stuck to
// the watchdog.
std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Error StatusError(int status) { return Error::New(amqp_error_string2(status)); }

// The broker's own words for a channel or connection exception.
Error BrokerException(std::uint16_t code, const amqp_bytes_t& text) {
  // The text is passed with its length because librabbitmq's byte strings are not NUL-terminated.
  return Error::New(Sprintf("Exception (%d) Reason: %q", code,
                            std::string_view(static_cast<const char*>(text.bytes), text.len)));
}

// Makes a view, not a copy: the string must stay alive and unchanged for as long as the library
// uses the result. The const_cast is there because amqp_bytes_t has a non-const pointer.
amqp_bytes_t Bytes(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Str(const amqp_bytes_t& b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

// A field table in librabbitmq's form; points into the Table it was made from,
// which must outlive it.
class EncodedTable {
 public:
  explicit EncodedTable(const Table& t) {
    entries_.reserve(t.size());
    // Bound by reference on purpose: the entries keep pointers into these keys and string values,
    // which a copy made for the loop would leave dangling.
    for (const auto& [key, value] : t) {
      amqp_table_entry_t e{};
      e.key = Bytes(key);
      std::visit(
          [&e](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
              e.value.kind = AMQP_FIELD_KIND_VOID;
            } else if constexpr (std::is_same_v<V, bool>) {
              e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
              e.value.value.boolean = v;
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
              e.value.kind = AMQP_FIELD_KIND_I64;
              e.value.value.i64 = v;
            } else if constexpr (std::is_same_v<V, double>) {
              e.value.kind = AMQP_FIELD_KIND_F64;
              e.value.value.f64 = v;
            } else {
              e.value.kind = AMQP_FIELD_KIND_UTF8;
              e.value.value.bytes = Bytes(v);
            }
          },
          value);
      entries_.push_back(e);
    }
  }
  // The result points into entries_, so it is good only while this object lives. An empty table is
  // a count of 0 with a null pointer.
  amqp_table_t Get() {
    return amqp_table_t{static_cast<int>(entries_.size()), entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Copies the keys and values out of the library's buffers, which are recycled once the frame has
// been handled. Integers of each width widen to int64 and floats to double, so readers deal with
// one type of each.
Table DecodeTable(const amqp_table_t& t) {
  Table out;
  out.reserve(static_cast<std::size_t>(t.num_entries));
  for (int i = 0; i < t.num_entries; ++i) {
    const amqp_table_entry_t& e = t.entries[i];
    FieldValue v;
    const auto& x = e.value.value;
    switch (e.value.kind) {
      case AMQP_FIELD_KIND_BOOLEAN: v = static_cast<bool>(x.boolean); break;
      case AMQP_FIELD_KIND_I8: v = static_cast<std::int64_t>(x.i8); break;
      case AMQP_FIELD_KIND_U8: v = static_cast<std::int64_t>(x.u8); break;
      case AMQP_FIELD_KIND_I16: v = static_cast<std::int64_t>(x.i16); break;
      case AMQP_FIELD_KIND_U16: v = static_cast<std::int64_t>(x.u16); break;
      case AMQP_FIELD_KIND_I32: v = static_cast<std::int64_t>(x.i32); break;
      case AMQP_FIELD_KIND_U32: v = static_cast<std::int64_t>(x.u32); break;
      case AMQP_FIELD_KIND_I64: v = x.i64; break;
      // Both are unsigned 64-bit on the wire but stored signed, so a value of 2^63 or more reads
      // back as negative.
      case AMQP_FIELD_KIND_U64:
      case AMQP_FIELD_KIND_TIMESTAMP: v = static_cast<std::int64_t>(x.u64); break;
      case AMQP_FIELD_KIND_F32: v = static_cast<double>(x.f32); break;
      case AMQP_FIELD_KIND_F64: v = x.f64; break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES: v = Str(x.bytes); break;
      // Other kinds, such as nested tables and arrays, keep their key in the result with a
      // default-constructed value.
      default: break;
    }
    out.emplace_back(Str(e.key), std::move(v));
  }
  return out;
}

template <class M>
void CopyProperties(const amqp_basic_properties_t& p, M& m) {
  // The flags tell which properties the sender set. A field whose flag is off holds nothing
  // meaningful, so the message keeps its default there.
  const auto f = p._flags;
  if (f & AMQP_BASIC_HEADERS_FLAG) m.Headers = DecodeTable(p.headers);
  if (f & AMQP_BASIC_CONTENT_TYPE_FLAG) m.ContentType = Str(p.content_type);
  if (f & AMQP_BASIC_CONTENT_ENCODING_FLAG) m.ContentEncoding = Str(p.content_encoding);
  if (f & AMQP_BASIC_DELIVERY_MODE_FLAG) m.DeliveryMode = p.delivery_mode;
  if (f & AMQP_BASIC_PRIORITY_FLAG) m.Priority = p.priority;
  if (f & AMQP_BASIC_CORRELATION_ID_FLAG) m.CorrelationId = Str(p.correlation_id);
  if (f & AMQP_BASIC_REPLY_TO_FLAG) m.ReplyTo = Str(p.reply_to);
  if (f & AMQP_BASIC_EXPIRATION_FLAG) m.Expiration = Str(p.expiration);
  if (f & AMQP_BASIC_MESSAGE_ID_FLAG) m.MessageId = Str(p.message_id);
  if (f & AMQP_BASIC_TIMESTAMP_FLAG) m.Timestamp = p.timestamp;
  if (f & AMQP_BASIC_TYPE_FLAG) m.Type = Str(p.type);
  if (f & AMQP_BASIC_USER_ID_FLAG) m.UserId = Str(p.user_id);
  if (f & AMQP_BASIC_APP_ID_FLAG) m.AppId = Str(p.app_id);
}

// The properties of a Publishing, pointing into it.
amqp_basic_properties_t EncodeProperties(const Publishing& m, EncodedTable& headers) {
  // An empty string or a zero number counts as not set and its flag stays off, so a priority of 0
  // is left out rather than sent as 0. The caller must have built `headers` from m.Headers and
  // must keep both alive while the result is in use.
  amqp_basic_properties_t p{};
  auto set = [&p](const std::string& s, amqp_bytes_t& field, amqp_flags_t flag) {
    if (s.empty()) return;
    field = Bytes(s);
    p._flags |= flag;
  };
  if (!m.Headers.empty()) {
    p.headers = headers.Get();
    p._flags |= AMQP_BASIC_HEADERS_FLAG;
  }
  set(m.ContentType, p.content_type, AMQP_BASIC_CONTENT_TYPE_FLAG);
  set(m.ContentEncoding, p.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG);
  if (m.DeliveryMode != 0) {
    p.delivery_mode = m.DeliveryMode;
    p._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
  }
  if (m.Priority != 0) {
    p.priority = m.Priority;
    p._flags |= AMQP_BASIC_PRIORITY_FLAG;
  }
  set(m.CorrelationId, p.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG);
  set(m.ReplyTo, p.reply_to, AMQP_BASIC_REPLY_TO_FLAG);
  set(m.Expiration, p.expiration, AMQP_BASIC_EXPIRATION_FLAG);
  set(m.MessageId, p.message_id, AMQP_BASIC_MESSAGE_ID_FLAG);
  if (m.Timestamp != 0) {
    p.timestamp = m.Timestamp;
    p._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
  }
  set(m.Type, p.type, AMQP_BASIC_TYPE_FLAG);
  set(m.UserId, p.user_id, AMQP_BASIC_USER_ID_FLAG);
  set(m.AppId, p.app_id, AMQP_BASIC_APP_ID_FLAG);
  return p;
}

// Last word to a close subscriber: the error first, if there is one, then the close. After an
// orderly close the error is empty, so the reader sees the queue close with nothing in it.
void Offer(const std::shared_ptr<tools::Channel<Error>>& q, const Error& err) {
  if (err) (void)q->TrySend(err);  // a queue with no room or no reader just sees the close
  q->Close();
}

// Stands in where a connection or channel is closed without a stored error, so that a refused call
// still returns a non-empty one.
const Error kChannelClosed = Error::New("channel/connection is not open");
const Error kDeliveryNotInitialized = Error::New("delivery not initialized");

}  // namespace

Result<URI> ParseURI(const std::string& url) {
  // amqp_parse_url writes terminators into its input and leaves info pointing into it. That calls
  // for a private copy, which has to live until the fields are copied into u.
  std::string buf = url;
  amqp_connection_info info{};
  // The text is never repeated in the error: it holds the password.
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return Fail(Error::New("invalid broker URL"));
  URI u;
  u.Host = info.host ? info.host : "";
  u.Port = info.port;
  u.User = info.user ? info.user : "";
  u.Password = info.password ? info.password : "";
  u.Vhost = info.vhost ? info.vhost : "";
  // "amqp://host/" names the default virtual host.
  if (u.Vhost.empty()) u.Vhost = "/";
  // librabbitmq keeps the brackets of an IPv6 literal.
  if (u.Host.size() > 2 && u.Host.front() == '[' && u.Host.back() == ']') u.Host = u.Host.substr(1, u.Host.size() - 2);
  return u;
}

// ---------------------------------------------------------------------------
// State shared by a connection's owner thread and its callers.

class ChannelImpl {
 public:
  // The owner thread and the public Channel share this state. The connection's map holds it
  // weakly, so an entry there does not keep a dropped channel alive.
  ChannelImpl(std::weak_ptr<Connection> conn, Connection::Impl* impl, std::uint16_t id)
      : conn_(std::move(conn)), impl_(impl), id_(id) {}

  // Everything below is guarded by the connection's library lock, except where
  // the owner thread uses it alone (the content being assembled).
  std::weak_ptr<Connection> conn_;
  // Valid only while conn_ can still be locked. Take a shared_ptr from conn_ first and hold it for
  // as long as this pointer is used.
  Connection::Impl* impl_;
  const std::uint16_t id_;
  // Goes from false to true once, in CloseChannel, and is not reset: a closed channel can't be
  // reopened, and its id may already belong to a new one.
  bool closed_ = false;
  Error err_;
  bool confirm_ = false;
  // Messages published since confirm mode was turned on. The broker numbers them from 1 in the
  // order they arrive, so this count is also the tag of the latest one.
  std::uint64_t published_ = 0;
  ConfirmFunc on_confirm_;
  // Keyed by consumer tag. Deliver looks the queue up here, and a message whose tag is missing is
  // dropped.
  std::map<std::string, std::shared_ptr<tools::Channel<Delivery>>> consumers_;
  std::vector<std::shared_ptr<tools::Channel<Error>>> close_subs_;

  // A message whose header and body frames are still arriving (owner thread).
  std::optional<Delivery> assembling_;
  bool discard_ = false;  // the content belongs to a basic.return
  // Body bytes still to come. It is set by the header frame and counted down by body frames; the
  // message is complete at 0.
  std::uint64_t remaining_ = 0;
};

// Shuts the socket down when one library call has been stuck for longer than
// `limit`: librabbitmq 0.11 can block in poll for ever on a peer that vanished.
// Checked once a second on the process's timer thread; shared with the timer
// callbacks, so it outlives the connection by as long as they need.
struct Watchdog {
  std::mutex mu;
  bool active = true;
  // Borrowed, not owned: the library closes the socket. Stop must therefore come before the
  // connection state is destroyed.
  int fd = -1;
  std::chrono::nanoseconds limit{std::chrono::seconds(20)};
  std::atomic<std::int64_t> busy_since{0};  // start of the current library call; 0 when idle
  TimerQueue::Id timer = 0;

  // Schedules one check, which schedules the next. The callback holds a shared_ptr, so the struct
  // stays valid even if the connection goes away before the timer fires.
  static void Arm(const std::shared_ptr<Watchdog>& w) {
    std::lock_guard lk(w->mu);
    if (!w->active) return;
    w->timer = TimerQueue::Global().After(std::chrono::seconds(1), [w] {
      {
        std::lock_guard lk(w->mu);
        if (!w->active) return;
        const std::int64_t since = w->busy_since.load(std::memory_order_relaxed);
        // Shutting the socket down wakes the blocked call with an error, and the caller's status
        // check then ends the connection. With a limit of 20 s and one check a second, a stuck
        // call is cut off roughly 20 to 21 s after it began.
        if (since != 0 && NowNanos() - since > w->limit.count()) ::shutdown(w->fd, SHUT_RDWR);
      }
      // Outside the block above because Arm locks the same non-recursive mutex again.
      Arm(w);
    });
  }
  // The flag changes under the mutex, so a check already running finishes with the socket first,
  // and a later one sees inactive and neither touches the socket nor re-arms.
  void Stop() {
    std::lock_guard lk(mu);
    active = false;
    TimerQueue::Global().Cancel(timer);
  }
};

struct Connection::Impl {
  // Set up by Dial before the owner thread starts and destroyed in ~Connection after that thread
  // has been joined.
  amqp_connection_state_t state = nullptr;
  int fd = -1;
  int wake_fd = -1;

  // Every library call runs under `lib`; the watchdog sees how long the current one takes.
  std::mutex lib;
  std::shared_ptr<Watchdog> watchdog = std::make_shared<Watchdog>();

  // An id counts as taken while its key is here, even if the weak pointer has expired.
  // ReleaseChannelId or Finish frees it.
  std::map<std::uint16_t, std::weak_ptr<ChannelImpl>> channels;  // under lib
  // This and frame_max are starting values; Dial replaces them with what the login negotiated.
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
    // A strong reference, so the channel state outlives its removal from the map until the
    // callback has run.
    std::shared_ptr<ChannelImpl> ch;
    std::uint64_t tag;
    // When set, the notice covers the messages up to and including tag, not just that one.
    bool multiple;
    bool ack;
  };

  class Call {
   public:
    // The clock starts once the lock is held, so time spent waiting for another caller does not
    // count as a stuck call.
    explicit Call(Impl& i) : i_(i), lk_(i.lib) {
      i_.watchdog->busy_since.store(NowNanos(), std::memory_order_relaxed);
    }
    // Runs before lk_ is destroyed, hence still under the lock. Cleared any later, it could wipe
    // out the start time of the next caller.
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

  // Adds to the eventfd's counter, which makes the owner's poll return at once. Several wakes
  // before the owner looks merge into one.
  void Wake() const {
    const std::uint64_t one = 1;
    (void)!write(wake_fd, &one, sizeof one);
  }

  // Ends the connection (under lib): every channel and subscriber learns of it.
  // An empty err means an orderly close.
  void Finish(const Error& e) {
    std::vector<std::shared_ptr<tools::Channel<Error>>> subs;
    std::vector<std::shared_ptr<tools::Channel<bool>>> blocked;
    {
      // The closed flag and the subscriber lists change in one step. NotifyClose and NotifyBlocked
      // check the flag under the same mutex, so a queue is either on the list taken here or closed
      // by its own caller, and none is missed. The first error wins; later calls return without
      // effect.
      std::lock_guard lk(state_mu);
      if (closed) return;
      closed = true;
      err = e;
      subs.swap(close_subs);
      blocked.swap(blocked_subs);
    }
    for (auto& [id, weak] : channels)
      if (auto ch = weak.lock()) CloseChannel(*ch, e);
    channels.clear();
    // Shut down but not closed: the library still owns the descriptor, and its number must not be
    // reused while the owner thread or the watchdog may touch it.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& q : subs) Offer(q, e);
    for (auto& q : blocked) q->Close();
    // The owner may be asleep in poll; once woken it finds the connection closed and leaves its
    // loop.
    Wake();
  }

  // Marks a channel ended (under lib).
  static void CloseChannel(ChannelImpl& ch, const Error& e) {
    // Makes repeated calls harmless, so subscribers are told once and the first error is kept.
    if (ch.closed_) return;
    ch.closed_ = true;
    ch.err_ = e;
    for (auto& [tag, q] : ch.consumers_) q->Close();
    ch.consumers_.clear();
    for (auto& q : ch.close_subs_) Offer(q, e);
    ch.close_subs_.clear();
  }

  // A library status of a call that is not a request-reply exchange. Any failure
  // leaves the connection in an unknown state, so it ends the connection.
  Error CheckStatus(int status) {
    if (status == AMQP_STATUS_OK) return {};
    Error e = StatusError(status);
    Finish(e);
    return e;
  }

  // The result of a request-reply exchange on channel `ch` (0: the connection).
  Error CheckReply(const amqp_rpc_reply_t& r, ChannelImpl* ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_NORMAL: return {};
      case AMQP_RESPONSE_NONE: {
        Error e = Error::New("missing RPC reply type");
        Finish(e);
        return e;
      }
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        Error e = StatusError(r.library_error);
        Finish(e);
        return e;
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION: break;
    }
    if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      // Copies the text out of the decoded method, which lies in library memory, before anything
      // else is sent.
      Error e = BrokerException(m->reply_code, m->reply_text);
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      Finish(e);
      return e;
    }
    if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
      auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
      Error e = BrokerException(m->reply_code, m->reply_text);
      amqp_channel_close_ok_t ok{};
      if (ch) {
        // The close-ok must go out before the id is released, since the broker accepts a new
        // channel under that id only after receiving it. If sending fails, CheckStatus has already
        // ended the whole connection.
        if (Error se = CheckStatus(amqp_send_method(state, ch->id_, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok))) return se;
        CloseChannel(*ch, e);
        ReleaseChannelId(ch->id_);
      }
      return e;
    }
    Error e = Error::New(Sprintf("unexpected reply method 0x%x", static_cast<std::uint64_t>(r.reply.id)));
    Finish(e);
    return e;
  }

  // Erasing an id that is no longer there does nothing, so this may follow Finish, which has
  // emptied the map.
  void ReleaseChannelId(std::uint16_t id) { channels.erase(id); }

  // Owner thread: reads frames as they arrive and hands them on.
  void Run();
  // Reads every frame available now (under lib); false once the connection ended.
  bool Drain(std::vector<Confirm>& confirms);
  void HandleFrame(const amqp_frame_t& frame, std::vector<Confirm>& confirms);
  void HandleMethod(std::uint16_t channel, const amqp_method_t& m, std::vector<Confirm>& confirms);
  std::shared_ptr<ChannelImpl> FindChannel(std::uint16_t id) {
    auto it = channels.find(id);
    return it == channels.end() ? nullptr : it->second.lock();
  }
  void Deliver(ChannelImpl& ch);
};

// Sleeps until the socket has data, someone calls Wake or a second has passed, then drains what is
// there under the library lock. The drain runs whatever woke the poll, because frames may already
// sit in the library's memory, where poll can't see them.
void Connection::Impl::Run() {
  std::vector<Confirm> confirms;
  bool alive = true;
  while (alive && !stopping.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Wake at least once a second: heartbeats are sent from inside the library's reads.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      // Resets the eventfd's counter; left unread, it would make each following poll return at
      // once and the loop spin.
      std::uint64_t v;
      (void)!read(wake_fd, &v, sizeof v);
    }
    if (stopping.load()) break;
    {
      Call call(*this);
      alive = Drain(confirms);
    }
    // The callbacks run with the library lock released, so they may publish or close a channel,
    // which takes that lock again. Notices gathered just before the connection ended are still
    // delivered, because this follows the drain whatever it returned.
    for (auto& c : confirms)
      if (c.ch->on_confirm_) c.ch->on_confirm_(c.tag, c.multiple, c.ack);
    confirms.clear();
  }
}

bool Connection::Impl::Drain(std::vector<Confirm>& confirms) {
  if (Closed()) return false;
  for (;;) {
    amqp_frame_t frame{};
    timeval zero{0, 0};
    // The zero timeout keeps this from blocking while the lock is held. It returns frames the
    // library has already queued as well as new ones, and a timeout means there are none left.
    const int st = amqp_simple_wait_frame_noblock(state, &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) break;
    if (st != AMQP_STATUS_OK) {
      (void)CheckStatus(st);
      return false;
    }
    HandleFrame(frame, confirms);
    // Lets the library reuse the memory the frame points into, so whatever HandleFrame keeps must
    // have been copied by now.
    amqp_maybe_release_buffers_on_channel(state, frame.channel);
    // HandleFrame may have ended the connection, for instance on a connection.close, and reading
    // on would then be pointless.
    if (Closed()) return false;
  }
  return true;
}

// A message arrives as a deliver method, one header frame and then zero or more body frames. The
// method starts assembling_, the header adds properties and size, and the bodies fill it up.
// Frames of different channels may interleave, which is why this progress is kept per channel.
void Connection::Impl::HandleFrame(const amqp_frame_t& frame, std::vector<Confirm>& confirms) {
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD: HandleMethod(frame.channel, frame.payload.method, confirms); return;
    case AMQP_FRAME_HEADER: {
      auto ch = FindChannel(frame.channel);
      // Content for a channel that is gone, or with no deliver or return before it, is skipped.
      if (!ch || (!ch->assembling_ && !ch->discard_)) return;
      ch->remaining_ = frame.payload.properties.body_size;
      if (ch->assembling_) {
        CopyProperties(*static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded), *ch->assembling_);
        // Reserves at most 1 MiB up front, whatever size the header announces: a 200-byte body
        // reserves 200 bytes, a 5 MiB one reserves 1 MiB and grows as data really arrives.
        ch->assembling_->Body.reserve(std::min<std::uint64_t>(ch->remaining_, 1 << 20));
      }
      // An empty body has no body frames after the header, so the message is complete here.
      if (ch->remaining_ == 0) Deliver(*ch);
      return;
    }
    case AMQP_FRAME_BODY: {
      auto ch = FindChannel(frame.channel);
      if (!ch || (!ch->assembling_ && !ch->discard_)) return;
      const auto& frag = frame.payload.body_fragment;
      if (ch->assembling_) ch->assembling_->Body.append(static_cast<const char*>(frag.bytes), frag.len);
      // Capped so that the unsigned count can't wrap below zero. A 150000-byte body in fragments
      // of 131064 and 18936 bytes goes from 150000 to 18936 to 0, and then it is delivered.
      ch->remaining_ -= std::min<std::uint64_t>(ch->remaining_, frag.len);
      if (ch->remaining_ == 0) Deliver(*ch);
      return;
    }
    default: return;  // heartbeats
  }
}

// Called when the last byte is in. Content of a returned message ends here, with the flag cleared
// for the next one.
void Connection::Impl::Deliver(ChannelImpl& ch) {
  ch.discard_ = false;
  if (!ch.assembling_) return;
  Delivery d = std::move(*ch.assembling_);
  ch.assembling_.reset();
  auto it = ch.consumers_.find(d.ConsumerTag);
  // The consumer may have been cancelled while its message was still arriving; the message is then
  // dropped.
  if (it == ch.consumers_.end()) return;
  // The consumer's queue is unbounded: the owner thread never waits on a
  // consumer (the channel's prefetch limit bounds what is in flight).
  (void)it->second->TrySend(std::move(d));
}

void Connection::Impl::HandleMethod(std::uint16_t channel, const amqp_method_t& m, std::vector<Confirm>& confirms) {
  // Channel 0 carries methods about the connection itself and has no entry in the channel map.
  if (channel == 0) {
    switch (m.id) {
      case AMQP_CONNECTION_CLOSE_METHOD: {
        auto* c = static_cast<amqp_connection_close_t*>(m.decoded);
        Error e = BrokerException(c->reply_code, c->reply_text);
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        Finish(e);
        return;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD:
      case AMQP_CONNECTION_UNBLOCKED_METHOD: {
        std::vector<std::shared_ptr<tools::Channel<bool>>> subs;
        {
          std::lock_guard lk(state_mu);
          // Copied so that the queues are used without state_mu held. Subscribers receive true
          // when the broker blocks the connection and false when it unblocks it.
          subs = blocked_subs;
        }
        for (auto& q : subs) (void)q->TrySend(m.id == AMQP_CONNECTION_BLOCKED_METHOD);
        return;
      }
      default: return;
    }
  }
  auto ch = FindChannel(channel);
  if (!ch) return;
  switch (m.id) {
    case AMQP_BASIC_ACK_METHOD: {
      auto* a = static_cast<amqp_basic_ack_t*>(m.decoded);
      // Collected rather than reported here: the library lock is held, and a callback that
      // publishes would deadlock on it. Run reports them after the drain.
      confirms.push_back({ch, a->delivery_tag, a->multiple != 0, true});
      return;
    }
    case AMQP_BASIC_NACK_METHOD: {
      auto* a = static_cast<amqp_basic_nack_t*>(m.decoded);
      confirms.push_back({ch, a->delivery_tag, a->multiple != 0, false});
      return;
    }
    case AMQP_BASIC_DELIVER_METHOD: {
      auto* d = static_cast<amqp_basic_deliver_t*>(m.decoded);
      Delivery del;
      del.ConsumerTag = Str(d->consumer_tag);
      del.DeliveryTag = d->delivery_tag;
      del.Redelivered = d->redelivered != 0;
      del.Exchange = Str(d->exchange);
      del.RoutingKey = Str(d->routing_key);
      // Kept as a weak reference, so messages waiting in a queue don't keep the channel state
      // alive. Delivery::Ack and Delivery::Reject lock it again when they are called.
      del.channel = ch;
      ch->assembling_ = std::move(del);
      ch->discard_ = false;
      return;
    }
    case AMQP_BASIC_RETURN_METHOD:
      // Returned messages are not listened for; skip their content.
      ch->assembling_.reset();
      // The returned message still sends its header and body frames; the flag makes HandleFrame
      // count them off without storing them.
      ch->discard_ = true;
      return;
    case AMQP_BASIC_CANCEL_METHOD: {
      // The broker cancelled a consumer (its queue was deleted).
      auto* c = static_cast<amqp_basic_cancel_t*>(m.decoded);
      auto it = ch->consumers_.find(Str(c->consumer_tag));
      if (it != ch->consumers_.end()) {
        it->second->Close();
        ch->consumers_.erase(it);
      }
      return;
    }
    // The broker closed the channel on its own, as it does for a publish to an exchange that does
    // not exist. Failures of calls that wait for no reply show up here.
    case AMQP_CHANNEL_CLOSE_METHOD: {
      auto* c = static_cast<amqp_channel_close_t*>(m.decoded);
      Error e = BrokerException(c->reply_code, c->reply_text);
      amqp_channel_close_ok_t ok{};
      if (CheckStatus(amqp_send_method(state, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok))) return;
      CloseChannel(*ch, e);
      ReleaseChannelId(channel);
      return;
    }
    default: return;
  }
}

// ---------------------------------------------------------------------------
// Dialing.

namespace {

// Connects a TCP socket to host:port, giving up when ctx ends or the timeout passes.
Result<int> ConnectTCP(const Context& ctx, const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(Error::New(Sprintf("dial tcp %s: %s", host, gai_strerror(rc))));
  // Frees the address list on each way out, including the early returns inside the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // One deadline for the addresses together, not one each. The clock starts after the name lookup.
  const auto deadline = Clock::now() + timeout;
  Error last = Error::New("dial tcp: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait below can watch both
    // the context and the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New(Sprintf("dial tcp: socket: %s", std::strerror(errno)));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Wait in slices so that an ended context is noticed promptly.
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          return Fail(ctx.Err());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          // Set by hand so that the common error message below reports a timeout like any other
          // connect failure.
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // Waits at most 100 ms at a time: with 250 ms left the waits are about 100, 100 and 50 ms,
        // with the context checked before each.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (n > 0) {
          // A failed connect makes the socket writable too, so the real outcome has to be read
          // from SO_ERROR.
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          errno = soerr;
          rc = soerr == 0 ? 0 : -1;
          break;
        }
      }
    }
    if (rc == 0) {
      // librabbitmq expects a non-blocking socket and polls by itself.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Built before the close, which could overwrite errno. If no address works, the caller gets
    // the error of the last one tried.
    last = Error::New(Sprintf("dial tcp %s:%d: %s", host, port, std::strerror(errno)));
    ::close(fd);
  }
  return Fail(last);
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return Sprintf("[%s]:%d", host, port);
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url,
                                                     DialOptions options) {
  auto uri = ParseURI(url);
  if (!uri) return Fail(uri.error());
  auto fd = ConnectTCP(ctx, uri->Host, uri->Port, options.ConnectTimeout);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->watchdog->fd = *fd;
  // A call stuck for twice the heartbeat means a peer that vanished.
  impl->watchdog->limit = 2 * std::chrono::duration_cast<std::chrono::nanoseconds>(options.Heartbeat);
  impl->state = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(impl->state);
  // The descriptor still belongs to this function, so it is closed by hand. After
  // amqp_tcp_socket_set_sockfd, destroying the connection state closes it.
  if (!sock) {
    ::close(*fd);
    amqp_destroy_connection(impl->state);
    return Fail(Error::New("out of memory"));
  }
  amqp_tcp_socket_set_sockfd(sock, *fd);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timeval rpc{static_cast<time_t>(options.RPCTimeout.count()), 0};
  timeval handshake{static_cast<time_t>(options.ConnectTimeout.count()), 0};
  amqp_set_rpc_timeout(impl->state, &rpc);
  amqp_set_handshake_timeout(impl->state, &handshake);

  // The handshake blocks; an ended context shuts the socket down under it.
  const int raw_fd = *fd;
  amqp_rpc_reply_t r;
  {
    // Scoped to the login alone. Destroying the stop_callback waits for a callback running on
    // another thread, so no shutdown can hit the socket after this block.
    std::stop_callback shut(ctx.Token(), [raw_fd] { ::shutdown(raw_fd, SHUT_RDWR); });
    r = amqp_login(impl->state, uri->Vhost.c_str(), 0, 131072, static_cast<int>(options.Heartbeat.count()),
                   AMQP_SASL_METHOD_PLAIN, uri->User.c_str(), uri->Password.c_str());
  }
  Error err;
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    err = StatusError(r.library_error);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    err = BrokerException(m->reply_code, m->reply_text);
  } else if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    err = Error::New("broker refused the connection");
  }
  // The context may end just as the login succeeds, with the socket already shut down by the
  // callback, so such a login counts as failed.
  if (!err && ctx.Done()) err = ctx.Err();
  if (err) {
    amqp_destroy_connection(impl->state);  // closes the socket
    ::close(impl->wake_fd);
    return Fail(err);
  }
  impl->channel_max = static_cast<std::uint16_t>(amqp_get_channel_max(impl->state));
  // A negotiated 0 means no limit. Left at 0, it would keep the search loop in OpenChannel from
  // running, and no channel could be opened.
  if (impl->channel_max == 0) impl->channel_max = 2047;
  impl->frame_max = static_cast<std::uint32_t>(amqp_get_frame_max(impl->state));
  impl->local_addr = LocalAddress(*fd);

  std::shared_ptr<Connection> c(new Connection(std::move(impl)));
  Impl* i = c->impl_.get();
  // Started last, when the fields it reads without a lock have their final values. The raw pointer
  // stays good because ~Connection joins the thread before impl_ goes away.
  i->owner = std::thread([i] { i->Run(); });
  Watchdog::Arm(i->watchdog);
  return c;
}

Connection::~Connection() {
  // The flag is set before the wake, so the owner thread sees it as soon as poll returns. Joining
  // comes first because the steps after it tear down what that thread uses.
  impl_->stopping.store(true);
  impl_->Wake();
  if (impl_->owner.joinable()) impl_->owner.join();
  impl_->watchdog->Stop();  // before the socket closes: its number may be reused
  {
    Impl::Call call(*impl_);
    // Has an effect only if the connection was still open; otherwise subscribers have already
    // heard the earlier reason.
    impl_->Finish(Error::New("connection destroyed"));
  }
  amqp_destroy_connection(impl_->state);
  ::close(impl_->wake_fd);
}

Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  Impl& i = *impl_;
  Impl::Call call(i);
  if (i.Closed()) return Fail(i.ClosedErr());
  // The lowest free id at or after the last one handed out, wrapping around.
  std::uint16_t id = 0;
  for (std::uint32_t n = 0; n < i.channel_max; ++n) {
    // Ids run from 1 to channel_max, as 0 is the connection itself. With channel_max 2047 and
    // next_channel 2047, n = 0 gives 2046 % 2047 + 1 = 2047, and n = 1 gives 2047 % 2047 + 1 = 1.
    const std::uint16_t cand = static_cast<std::uint16_t>((i.next_channel - 1 + n) % i.channel_max + 1);
    if (!i.channels.contains(cand)) {
      id = cand;
      break;
    }
  }
  if (id == 0) return Fail(Error::New("channel id space exhausted"));
  i.next_channel = static_cast<std::uint16_t>(id % i.channel_max + 1);
  auto ch = std::make_shared<ChannelImpl>(weak_from_this(), &i, id);
  // Entered before the open request, so that a connection failure during the exchange also reaches
  // this channel through Finish.
  i.channels[id] = ch;
  amqp_channel_open(i.state, id);
  if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), ch.get())) {
    i.ReleaseChannelId(id);
    return Fail(e);
  }
  return std::shared_ptr<Channel>(new Channel(std::move(ch)));
}

Error Connection::Close() {
  Impl& i = *impl_;
  {
    Impl::Call call(i);
    // Closing twice is reported: the second call returns the error that ended the connection, or
    // the general closed error after an orderly close.
    if (i.Closed()) {
      std::lock_guard lk(i.state_mu);
      return i.err ? i.err : kChannelClosed;
    }
    amqp_rpc_reply_t r = amqp_connection_close(i.state, AMQP_REPLY_SUCCESS);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) {
      Error e = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? StatusError(r.library_error)
                                                                 : Error::New("connection close refused");
      i.Finish(e);
      return e;
    }
    // The empty error marks an orderly close, so subscriber queues close without a value.
    i.Finish({});
  }
  return {};
}

bool Connection::IsClosed() const { return impl_->Closed(); }

std::string Connection::LocalAddr() const {
  std::lock_guard lk(impl_->state_mu);
  return impl_->local_addr;
}

Error Connection::Err() const {
  std::lock_guard lk(impl_->state_mu);
  return impl_->err;
}

void Connection::NotifyClose(std::shared_ptr<tools::Channel<Error>> queue) {
  Error e;
  {
    std::lock_guard lk(impl_->state_mu);
    if (!impl_->closed) {
      impl_->close_subs.push_back(std::move(queue));
      return;
    }
    e = impl_->err;
  }
  // Already closed, so the queue gets the stored error and the close right away, with state_mu
  // released.
  Offer(queue, e);
}

void Connection::NotifyBlocked(std::shared_ptr<tools::Channel<bool>> queue) {
  {
    std::lock_guard lk(impl_->state_mu);
    if (!impl_->closed) {
      impl_->blocked_subs.push_back(std::move(queue));
      return;
    }
  }
  queue->Close();
}

// ---------------------------------------------------------------------------
// Channels.

namespace {

// Runs fn under the connection's library lock when the channel is usable.
template <class F>
auto WithChannel(ChannelImpl& ch, F fn) -> decltype(fn(std::declval<Connection::Impl&>())) {
  // Holds the connection for the whole call, which keeps ch.impl_ valid. It must be declared
  // before `call`: locals are destroyed in reverse order, so the library lock is released before
  // this reference goes. If it is the last one, ~Connection takes that same lock.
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

Error ToError(const Status& s) { return s ? Error() : s.error(); }

// True for a weak pointer that was never given an object (not one whose object is gone).
bool NeverSet(const std::weak_ptr<ChannelImpl>& w) {
  // Two weak pointers that share no ownership block compare as equivalent, so w matches an empty
  // one only if it was never set. One whose object is gone still has its block and differs, which
  // expired() alone could not tell.
  const std::weak_ptr<ChannelImpl> empty;
  return !w.owner_before(empty) && !empty.owner_before(w);
}

}  // namespace

// Gives the id back to the connection. This may wait for the broker's answer, and an error has
// nowhere to go, so it is dropped.
Channel::~Channel() { (void)Close(); }

std::uint16_t Channel::Id() const { return impl_->id_; }

bool Channel::IsClosed() const {
  auto conn = impl_->conn_.lock();
  if (!conn) return true;
  // Takes the library lock, so this may wait while another call on the same connection is in
  // progress.
  Connection::Impl::Call call(*impl_->impl_);
  return impl_->closed_ || impl_->impl_->Closed();
}

Error Channel::ExchangeDeclare(const ExchangeParams& a) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    EncodedTable args(a.Args);
    // With nowait the broker sends no answer, so the method is sent directly instead of through
    // the library function that waits for one. If the broker refuses it, the refusal comes later
    // as a channel close, handled by HandleMethod.
    if (a.NoWait) {
      amqp_exchange_declare_t m{};
      m.exchange = Bytes(a.Name);
      m.type = Bytes(a.Kind);
      m.durable = a.Durable;
      m.auto_delete = a.AutoDelete;
      m.internal = a.Internal;
      m.nowait = 1;
      m.arguments = args.Get();
      if (Error e = i.CheckStatus(amqp_send_method(i.state, impl_->id_, AMQP_EXCHANGE_DECLARE_METHOD, &m)))
        return Fail(e);
      return {};
    }
    amqp_exchange_declare(i.state, impl_->id_, Bytes(a.Name), Bytes(a.Kind), 0, a.Durable, a.AutoDelete,
                          a.Internal, args.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    return {};
  }));
}

Result<std::string> Channel::QueueDeclare(const QueueParams& a) {
  return WithChannel(*impl_, [&](Connection::Impl& i) -> Result<std::string> {
    EncodedTable args(a.Args);
    if (a.NoWait) {
      amqp_queue_declare_t m{};
      m.queue = Bytes(a.Name);
      m.durable = a.Durable;
      m.exclusive = a.Exclusive;
      m.auto_delete = a.AutoDelete;
      m.nowait = 1;
      m.arguments = args.Get();
      if (Error e = i.CheckStatus(amqp_send_method(i.state, impl_->id_, AMQP_QUEUE_DECLARE_METHOD, &m)))
        return Fail(e);
      // No reply carries a name back here, so the caller gets the one it passed in.
      return a.Name;
    }
    auto* ok = amqp_queue_declare(i.state, impl_->id_, Bytes(a.Name), 0, a.Durable, a.Exclusive, a.AutoDelete,
                                  args.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    // With an empty name the broker makes one up, and the reply is the only place to learn it.
    return ok ? Str(ok->queue) : a.Name;
  });
}

Error Channel::QueueBind(const std::string& queue, const std::string& key, const std::string& exchange,
                         const Table& args) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    EncodedTable t(args);
    // The library takes the exchange before the routing key, the reverse of this method's order.
    amqp_queue_bind(i.state, impl_->id_, Bytes(queue), Bytes(exchange), Bytes(key), t.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    return {};
  }));
}

Error Channel::Qos(std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    // The library takes size before count, the reverse of this method's parameters.
    amqp_basic_qos(i.state, impl_->id_, prefetch_size, prefetch_count, global);
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    return {};
  }));
}

Error Channel::Confirm(ConfirmFunc on_confirm) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    amqp_confirm_select(i.state, impl_->id_);
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    impl_->confirm_ = true;
    // The broker counts from 1 starting with the first publish after this exchange. The lock is
    // held from the request to the reset, so no publish on this channel can slip in between and
    // shift the numbers.
    impl_->published_ = 0;
    impl_->on_confirm_ = std::move(on_confirm);
    return {};
  }));
}

Result<std::uint64_t> Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory,
                                       bool immediate, const Publishing& msg) {
  // The headers and properties are encoded before the lock is taken, which keeps other callers'
  // wait short. Both point into msg and must stay alive until the publish returns.
  EncodedTable headers(msg.Headers);
  const amqp_basic_properties_t props = EncodeProperties(msg, headers);
  return WithChannel(*impl_, [&](Connection::Impl& i) -> Result<std::uint64_t> {
    const int st = amqp_basic_publish(i.state, impl_->id_, Bytes(exchange), Bytes(key), mandatory, immediate, &props,
                                      Bytes(msg.Body));
    if (Error e = i.CheckStatus(st)) return Fail(e);
    // In confirm mode the first message returns 1, the next 2, matching the tags passed to the
    // confirm callback; otherwise the result is 0. Counting under the same lock as the send keeps
    // numbers in wire order.
    return impl_->confirm_ ? ++impl_->published_ : 0;
  });
}

namespace {

void Put8(std::string& o, std::uint8_t v) { o.push_back(static_cast<char>(v)); }
// High byte first, as AMQP puts integers on the wire: 0x1234 becomes 0x12, 0x34. Put32 and Put64
// build on this by writing their high half first.
void Put16(std::string& o, std::uint16_t v) {
  Put8(o, static_cast<std::uint8_t>(v >> 8));
  Put8(o, static_cast<std::uint8_t>(v));
}
void Put32(std::string& o, std::uint32_t v) {
  Put16(o, static_cast<std::uint16_t>(v >> 16));
  Put16(o, static_cast<std::uint16_t>(v));
}
void Put64(std::string& o, std::uint64_t v) {
  Put32(o, static_cast<std::uint32_t>(v >> 32));
  Put32(o, static_cast<std::uint32_t>(v));
}
void PutShortStr(std::string& o, const std::string& s) {
  // The length has one byte, so s must not exceed 255 bytes; EncodePublish checks this beforehand.
  Put8(o, static_cast<std::uint8_t>(s.size()));
  o += s;
}

bool HasProperties(const Publishing& m) {
  // Has to cover the same fields as EncodeProperties. A property added there but not here would be
  // silently lost in EncodePublish, which writes an empty property list.
  return !m.Headers.empty() || !m.ContentType.empty() || !m.ContentEncoding.empty() || m.DeliveryMode != 0 ||
         m.Priority != 0 || !m.CorrelationId.empty() || !m.ReplyTo.empty() || !m.Expiration.empty() ||
         !m.MessageId.empty() || m.Timestamp != 0 || !m.Type.empty() || !m.UserId.empty() || !m.AppId.empty();
}

}  // namespace

bool Channel::EncodePublish(std::string& out, const std::string& exchange, const std::string& key, bool mandatory,
                            bool immediate, const Publishing& msg) const {
  // On false nothing has been appended, and the caller has to use Publish instead. On true the
  // frames are added to the end of out, so several messages can be batched and sent with one
  // WriteEncoded.
  if (HasProperties(msg) || exchange.size() > 255 || key.size() > 255) return false;
  const std::uint16_t ch = impl_->id_;
  constexpr std::uint8_t kFrameEnd = 0xCE;
  // basic.publish: class 60, method 40, reserved short, exchange, routing key, flag bits.
  Put8(out, AMQP_FRAME_METHOD);
  Put16(out, ch);
  // Payload length: 4 for class and method, 2 reserved, a length byte before each string, and 1
  // for the flag bits. With exchange "logs" and key "info" that is 9 + 4 + 4 = 17.
  Put32(out, static_cast<std::uint32_t>(4 + 2 + 1 + exchange.size() + 1 + key.size() + 1));
  Put16(out, AMQP_BASIC_CLASS);
  Put16(out, 40);
  Put16(out, 0);
  PutShortStr(out, exchange);
  PutShortStr(out, key);
  // Bit 0 is mandatory and bit 1 is immediate, so both together give 3.
  Put8(out, static_cast<std::uint8_t>((mandatory ? 1 : 0) | (immediate ? 2 : 0)));
  Put8(out, kFrameEnd);
  // Content header: class, weight, body size, no property flags.
  Put8(out, AMQP_FRAME_HEADER);
  Put16(out, ch);
  // Payload length of the fields below: 2 + 2 + 8 + 2 = 14.
  Put32(out, 14);
  Put16(out, AMQP_BASIC_CLASS);
  Put16(out, 0);
  Put64(out, msg.Body.size());
  Put16(out, 0);
  Put8(out, kFrameEnd);
  // A frame spends 8 bytes around its payload: 1 type, 2 channel, 4 length and 1 end marker. With
  // frame_max 131072 a chunk is 131064 bytes, so a 200000-byte body becomes frames of 131064 and
  // 68936 bytes.
  const std::size_t chunk = impl_->impl_->frame_max - 8;
  // An empty body writes no body frame; the size of 0 in the header already completes the message.
  for (std::size_t off = 0; off < msg.Body.size(); off += chunk) {
    const std::size_t n = std::min(chunk, msg.Body.size() - off);
    Put8(out, AMQP_FRAME_BODY);
    Put16(out, ch);
    Put32(out, static_cast<std::uint32_t>(n));
    out.append(msg.Body, off, n);
    Put8(out, kFrameEnd);
  }
  return true;
}

Error Channel::WriteEncoded(std::string_view frames, std::size_t count) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    // Between library calls the stream is at a frame boundary, so whole
    // frames of our own may go in; the lock keeps them whole.
    while (!frames.empty()) {
      const ssize_t n = ::send(i.fd, frames.data(), frames.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // The socket is non-blocking and may take just part of the data: if 600 of 1000 bytes go
        // out, the loop carries on with the other 400.
        frames.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{i.fd, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);  // the watchdog ends a write that never drains
        continue;
      }
      Error e = Error::New(Sprintf("write: %s", std::strerror(errno)));
      // Part of a frame may already be on the wire, and anything sent after it would be misread,
      // so the connection can't go on.
      i.Finish(e);
      return Fail(e);
    }
    // `count` must be the number of messages in `frames`. If it is off, later return values of
    // Publish no longer match the broker's tags.
    if (impl_->confirm_) impl_->published_ += count;
    return {};
  }));
}

Result<Channel::Consumer> Channel::Consume(const ConsumeArgs& a) {
  return WithChannel(*impl_, [&](Connection::Impl& i) -> Result<Consumer> {
    EncodedTable args(a.Args);
    auto* ok = amqp_basic_consume(i.state, impl_->id_, Bytes(a.Queue), Bytes(a.ConsumerTag), a.NoLocal, a.AutoAck,
                                  a.Exclusive, args.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    // The broker picks a tag when none was given, and deliveries carry that one.
    const std::string tag = ok ? Str(ok->consumer_tag) : a.ConsumerTag;
    auto q = std::make_shared<tools::Channel<Delivery>>(SIZE_MAX);
    // Registered while the lock from the consume request is still held. The owner thread can't
    // handle the first deliveries until it gets the lock, so they find their queue here.
    impl_->consumers_[tag] = q;
    return Consumer{tag, q};
  });
}

Error Channel::Cancel(const std::string& consumer_tag) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    amqp_basic_cancel(i.state, impl_->id_, Bytes(consumer_tag));
    Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get());
    // The queue is closed even if the request failed, so its reader does not wait for ever. If the
    // failure closed the channel, CloseChannel has already emptied the map and nothing is found.
    if (auto it = impl_->consumers_.find(consumer_tag); it != impl_->consumers_.end()) {
      it->second->Close();
      impl_->consumers_.erase(it);
    }
    if (e) return Fail(e);
    return {};
  }));
}

Error Channel::Ack(std::uint64_t tag, bool multiple) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    // The broker does not answer an ack, so success here means it was sent. An unknown tag comes
    // back later as a channel close. With `multiple`, tag 5 settles the outstanding deliveries up
    // to and including 5.
    if (Error e = i.CheckStatus(amqp_basic_ack(i.state, impl_->id_, tag, multiple))) return Fail(e);
    return {};
  }));
}

Error Channel::Reject(std::uint64_t tag, bool requeue) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    if (Error e = i.CheckStatus(amqp_basic_reject(i.state, impl_->id_, tag, requeue))) return Fail(e);
    return {};
  }));
}

Error Channel::Close() {
  auto conn = impl_->conn_.lock();
  if (!conn) return {};
  Connection::Impl& i = *impl_->impl_;
  Connection::Impl::Call call(i);
  // An already closed channel counts as success, which lets the destructor run after an explicit
  // Close. That is why this doesn't go through WithChannel, which reports a closed channel as an
  // error.
  if (impl_->closed_ || i.Closed()) return {};
  amqp_rpc_reply_t r = amqp_channel_close(i.state, impl_->id_, AMQP_REPLY_SUCCESS);
  Error e = i.CheckReply(r, impl_.get());
  // On failure CheckReply has already closed the channel or the whole connection; after success
  // that is left to do here, with an empty error for the subscribers.
  if (!e) {
    Connection::Impl::CloseChannel(*impl_, {});
    i.ReleaseChannelId(impl_->id_);
  }
  return e;
}

void Channel::NotifyClose(std::shared_ptr<tools::Channel<Error>> queue) {
  auto conn = impl_->conn_.lock();
  if (!conn) {
    queue->Close();
    return;
  }
  Connection::Impl::Call call(*impl_->impl_);
  // Checked under the library lock, which CloseChannel's callers hold too, so the queue either
  // joins the list before the close or is told at once.
  if (impl_->closed_) {
    Offer(queue, impl_->err_);
    return;
  }
  impl_->close_subs_.push_back(std::move(queue));
}

Error Delivery::Ack(bool multiple) const {
  auto ch = channel.lock();
  // Tells a Delivery that never came from a channel apart from one whose channel no longer exists.
  if (!ch) return NeverSet(channel) ? kDeliveryNotInitialized : kChannelClosed;
  return ToError(WithChannel(*ch, [&](Connection::Impl& i) -> Status {
    if (Error e = i.CheckStatus(amqp_basic_ack(i.state, ch->id_, DeliveryTag, multiple))) return Fail(e);
    return {};
  }));
}

Error Delivery::Reject(bool requeue) const {
  auto ch = channel.lock();
  if (!ch) return NeverSet(channel) ? kDeliveryNotInitialized : kChannelClosed;
  return ToError(WithChannel(*ch, [&](Connection::Impl& i) -> Status {
    if (Error e = i.CheckStatus(amqp_basic_reject(i.state, ch->id_, DeliveryTag, requeue))) return Fail(e);
    return {};
  }));
}

}  // namespace tools::rabbitmq::amqp
