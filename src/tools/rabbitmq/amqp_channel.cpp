// Channels: opening them (the connection's id space) and their operations, each
// one library call under the connection's lock, plus the acks of deliveries.
#include <utility>

#include "tools/rabbitmq/amqp_impl.hpp"
#include "tools/rabbitmq/amqp_tables.hpp"

namespace tools::rabbitmq::amqp {

namespace {

const Error kDeliveryNotInitialized = Error::New("delivery not initialized");

// True for a weak pointer that was never given an object (not one whose object is gone).
bool NeverSet(const std::weak_ptr<ChannelImpl>& w) {
  const std::weak_ptr<ChannelImpl> empty;
  return !w.owner_before(empty) && !empty.owner_before(w);
}

}  // namespace

Result<std::shared_ptr<Channel>> Connection::OpenChannel() {
  Impl& i = *impl_;
  Impl::Call call(i);
  if (i.Closed()) return Fail(i.ClosedErr());
  // The lowest free id at or after the last one handed out, wrapping around.
  std::uint16_t id = 0;
  for (std::uint32_t n = 0; n < i.channel_max; ++n) {
    const std::uint16_t cand = static_cast<std::uint16_t>((i.next_channel - 1 + n) % i.channel_max + 1);
    if (!i.channels.contains(cand)) {
      id = cand;
      break;
    }
  }
  if (id == 0) return Fail(Error::New("channel id space exhausted"));
  i.next_channel = static_cast<std::uint16_t>(id % i.channel_max + 1);
  auto ch = std::make_shared<ChannelImpl>(weak_from_this(), &i, id);
  i.channels[id] = ch;
  amqp_channel_open(i.state, id);
  if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), ch.get())) {
    i.ReleaseChannelId(id);
    return Fail(e);
  }
  return std::shared_ptr<Channel>(new Channel(std::move(ch)));
}

Channel::~Channel() { (void)Close(); }

std::uint16_t Channel::Id() const { return impl_->id_; }

bool Channel::IsClosed() const {
  auto conn = impl_->conn_.lock();
  if (!conn) return true;
  Connection::Impl::Call call(*impl_->impl_);
  return impl_->closed_ || impl_->impl_->Closed();
}

Error Channel::ExchangeDeclare(const ExchangeParams& a) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    EncodedTable args(a.Args);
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
      return a.Name;
    }
    auto* ok = amqp_queue_declare(i.state, impl_->id_, Bytes(a.Name), 0, a.Durable, a.Exclusive, a.AutoDelete,
                                  args.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    return ok ? Str(ok->queue) : a.Name;
  });
}

Error Channel::QueueBind(const std::string& queue, const std::string& key, const std::string& exchange,
                         const Table& args) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    EncodedTable t(args);
    amqp_queue_bind(i.state, impl_->id_, Bytes(queue), Bytes(exchange), Bytes(key), t.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    return {};
  }));
}

Error Channel::Qos(std::uint16_t prefetch_count, std::uint32_t prefetch_size, bool global) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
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
    impl_->published_ = 0;
    impl_->on_confirm_ = std::move(on_confirm);
    return {};
  }));
}

Result<std::uint64_t> Channel::Publish(const std::string& exchange, const std::string& key, bool mandatory,
                                       bool immediate, const Publishing& msg) {
  EncodedTable headers(msg.Headers);
  const amqp_basic_properties_t props = EncodeProperties(msg, headers);
  return WithChannel(*impl_, [&](Connection::Impl& i) -> Result<std::uint64_t> {
    const int st = amqp_basic_publish(i.state, impl_->id_, Bytes(exchange), Bytes(key), mandatory, immediate, &props,
                                      Bytes(msg.Body));
    if (Error e = i.CheckStatus(st)) return Fail(e);
    return impl_->confirm_ ? ++impl_->published_ : 0;
  });
}

Result<Channel::Consumer> Channel::Consume(const ConsumeArgs& a) {
  return WithChannel(*impl_, [&](Connection::Impl& i) -> Result<Consumer> {
    EncodedTable args(a.Args);
    auto* ok = amqp_basic_consume(i.state, impl_->id_, Bytes(a.Queue), Bytes(a.ConsumerTag), a.NoLocal, a.AutoAck,
                                  a.Exclusive, args.Get());
    if (Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get())) return Fail(e);
    const std::string tag = ok ? Str(ok->consumer_tag) : a.ConsumerTag;
    auto q = std::make_shared<tools::Channel<Delivery>>(SIZE_MAX);
    impl_->consumers_[tag] = q;
    return Consumer{tag, q};
  });
}

Error Channel::Cancel(const std::string& consumer_tag) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    amqp_basic_cancel(i.state, impl_->id_, Bytes(consumer_tag));
    Error e = i.CheckReply(amqp_get_rpc_reply(i.state), impl_.get());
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
  if (impl_->closed_ || i.Closed()) return {};
  amqp_rpc_reply_t r = amqp_channel_close(i.state, impl_->id_, AMQP_REPLY_SUCCESS);
  Error e = i.CheckReply(r, impl_.get());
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
  if (impl_->closed_) {
    Offer(queue, impl_->err_);
    return;
  }
  impl_->close_subs_.push_back(std::move(queue));
}

Error Delivery::Ack(bool multiple) const {
  auto ch = channel.lock();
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
