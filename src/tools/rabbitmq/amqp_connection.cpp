// A connection's life after Dial: the owner thread that reads every frame and
// hands it on, the watchdog against calls stuck on a vanished peer, the end of
// a connection (its channels and subscribers told), and the connection's own
// calls.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "tools/text/format.hpp"
#include "tools/rabbitmq/amqp_impl.hpp"
#include "tools/rabbitmq/amqp_tables.hpp"

namespace tools::rabbitmq::amqp {

Error BrokerException(std::uint16_t code, const amqp_bytes_t& text) {
  return Error::New(Sprintf("Exception (%d) Reason: %q", code,
                            std::string_view(static_cast<const char*>(text.bytes), text.len)));
}

void Offer(const std::shared_ptr<tools::Channel<Error>>& q, const Error& err) {
  if (err) (void)q->TrySend(err);  // a queue with no room or no reader just sees the close
  q->Close();
}

void Watchdog::Arm(const std::shared_ptr<Watchdog>& w) {
  std::lock_guard lk(w->mu);
  if (!w->active) return;
  w->timer = w->time->After(std::chrono::seconds(1), [w] {
    {
      std::lock_guard lk(w->mu);
      if (!w->active) return;
      const std::int64_t since = w->busy_since.load(std::memory_order_relaxed);
      if (since != 0 && w->NowNanos() - since > w->limit.count()) ::shutdown(w->fd, SHUT_RDWR);
    }
    Arm(w);
  });
}
void Watchdog::Stop() {
  std::lock_guard lk(mu);
  active = false;
  time->Cancel(timer);
}

void Connection::Impl::Finish(const Error& e) {
  std::vector<std::shared_ptr<tools::Channel<Error>>> subs;
  std::vector<std::shared_ptr<tools::Channel<bool>>> blocked;
  {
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
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  for (auto& q : subs) Offer(q, e);
  for (auto& q : blocked) q->Close();
  Wake();
}

void Connection::Impl::CloseChannel(ChannelImpl& ch, const Error& e) {
  if (ch.closed_) return;
  ch.closed_ = true;
  ch.err_ = e;
  for (auto& [tag, q] : ch.consumers_) q->Close();
  ch.consumers_.clear();
  for (auto& q : ch.close_subs_) Offer(q, e);
  ch.close_subs_.clear();
}

Error Connection::Impl::CheckStatus(int status) {
  if (status == AMQP_STATUS_OK) return {};
  Error e = StatusError(status);
  Finish(e);
  return e;
}

Error Connection::Impl::CheckReply(const amqp_rpc_reply_t& r, ChannelImpl* ch) {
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

namespace {
// How long the owner thread lets confirms gather after reading only confirms.
constexpr std::chrono::milliseconds kConfirmLinger{2};
}  // namespace

void Connection::Impl::Run() {
  std::vector<Confirm> confirms;
  bool alive = true;
  while (alive && !stopping.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    // Wake at least once a second: heartbeats are sent from inside the library's reads.
    const int n = ::poll(fds, 2, 1000);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      std::uint64_t v;
      (void)!read(wake_fd, &v, sizeof v);
    }
    if (stopping.load()) break;
    std::size_t frames = 0;
    {
      Call call(*this);
      alive = Drain(confirms, frames);
    }
    const bool only_confirms = !confirms.empty() && frames == confirms.size();
    for (auto& c : confirms)
      if (c.ch->on_confirm_) c.ch->on_confirm_(c.tag, c.multiple, c.ack);
    confirms.clear();
    if (only_confirms && alive && !stopping.load()) {
      // A broker under a steady trickle of publishes confirms them one by
      // one: reading each confirm as it lands costs a wake-up, a poll and a
      // read apiece. Letting them gather for a moment reads them in one go;
      // a stop or a waiting library call still ends the pause at once.
      pollfd wake{wake_fd, POLLIN, 0};
      (void)::poll(&wake, 1, static_cast<int>(kConfirmLinger.count()));
    }
  }
}

bool Connection::Impl::Drain(std::vector<Confirm>& confirms, std::size_t& frames) {
  if (Closed()) return false;
  for (;;) {
    amqp_frame_t frame{};
    timeval zero{0, 0};
    const int st = amqp_simple_wait_frame_noblock(state, &frame, &zero);
    if (st == AMQP_STATUS_TIMEOUT) break;
    if (st != AMQP_STATUS_OK) {
      (void)CheckStatus(st);
      return false;
    }
    HandleFrame(frame, confirms);
    ++frames;
    amqp_maybe_release_buffers_on_channel(state, frame.channel);
    if (Closed()) return false;
  }
  return true;
}

void Connection::Impl::HandleFrame(const amqp_frame_t& frame, std::vector<Confirm>& confirms) {
  switch (frame.frame_type) {
    case AMQP_FRAME_METHOD: HandleMethod(frame.channel, frame.payload.method, confirms); return;
    case AMQP_FRAME_HEADER: {
      auto ch = FindChannel(frame.channel);
      if (!ch || (!ch->assembling_ && !ch->discard_)) return;
      ch->remaining_ = frame.payload.properties.body_size;
      if (ch->assembling_) {
        CopyProperties(*static_cast<amqp_basic_properties_t*>(frame.payload.properties.decoded), *ch->assembling_);
        ch->assembling_->Body.reserve(std::min<std::uint64_t>(ch->remaining_, 1 << 20));
      }
      if (ch->remaining_ == 0) Deliver(*ch);
      return;
    }
    case AMQP_FRAME_BODY: {
      auto ch = FindChannel(frame.channel);
      if (!ch || (!ch->assembling_ && !ch->discard_)) return;
      const auto& frag = frame.payload.body_fragment;
      if (ch->assembling_) ch->assembling_->Body.append(static_cast<const char*>(frag.bytes), frag.len);
      ch->remaining_ -= std::min<std::uint64_t>(ch->remaining_, frag.len);
      if (ch->remaining_ == 0) Deliver(*ch);
      return;
    }
    default: return;  // heartbeats
  }
}

void Connection::Impl::Deliver(ChannelImpl& ch) {
  ch.discard_ = false;
  if (!ch.assembling_) return;
  Delivery d = std::move(*ch.assembling_);
  ch.assembling_.reset();
  auto it = ch.consumers_.find(d.ConsumerTag);
  if (it == ch.consumers_.end()) return;
  // The consumer's queue is unbounded: the owner thread never waits on a
  // consumer (the channel's prefetch limit bounds what is in flight).
  (void)it->second->TrySend(std::move(d));
}

void Connection::Impl::HandleMethod(std::uint16_t channel, const amqp_method_t& m, std::vector<Confirm>& confirms) {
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
      del.channel = ch;
      ch->assembling_ = std::move(del);
      ch->discard_ = false;
      return;
    }
    case AMQP_BASIC_RETURN_METHOD:
      // Returned messages are not listened for; skip their content.
      ch->assembling_.reset();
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

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  impl_->stopping.store(true);
  impl_->Wake();
  if (impl_->owner.joinable()) impl_->owner.join();
  impl_->watchdog->Stop();  // before the socket closes: its number may be reused
  {
    Impl::Call call(*impl_);
    impl_->Finish(Error::New("connection destroyed"));
  }
  amqp_destroy_connection(impl_->state);
  ::close(impl_->wake_fd);
}

Error Connection::Close() {
  Impl& i = *impl_;
  {
    Impl::Call call(i);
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

}  // namespace tools::rabbitmq::amqp
