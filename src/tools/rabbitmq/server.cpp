/*
 * Runs the consumer side on one connection: each pass of the serve loop opens and binds channels,
 * starts a thread per channel, then blocks until the connection closes, reconnects or the context
 * ends. A worker turns each delivery into a handler chain through the group's engine and runs it
 * in its own thread. The channel lists, running count and thread lists are shared under one mutex,
 * which is released before any join because an exiting worker needs it. Shutdown cancels consumers
 * before waiting for workers, and closes the connection last.
 */
#include "tools/rabbitmq/server.hpp"

#include <algorithm>

#include "tools/text/format.hpp"

namespace tools::rabbitmq {

DeliveryContext::DeliveryContext(tools::Context ctx, amqp::Delivery delivery, std::shared_ptr<amqp::Channel> channel,
                                 std::vector<ControllerFunc> handlers, tools::ContextLogger* logger)
    : Context(std::move(ctx)),
      Delivery(std::move(delivery)),
      Channel(std::move(channel)),
      handlers_(std::move(handlers)),
      logger_(logger) {}

void DeliveryContext::Next() {
  // The position is a member, so a nested call continues the same chain. With three handlers where
  // the first calls Next, the inner loop runs 1 and 2 and stops at 3; the outer loop then steps to
  // 4 and runs nothing twice.
  for (++index_; index_ < static_cast<int>(handlers_.size()); ++index_) {
    handlers_[static_cast<std::size_t>(index_)](*this);
    if (Nacked) return;
  }
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger_->WarningfWithCtx(Context, "tools rabbitmq DeliveryContext Ack: message with key %s nacked",
                             Delivery.RoutingKey);
    return false;
  }
  if (Acked) return true;
  // Acked is set only once this succeeds, so after a failure the handler may still retry or call
  // Nack.
  if (Error err = Delivery.Ack(false)) {
    logger_->WarningfWithCtx(Context, "tools rabbitmq DeliveryContext Ack failed: %v", err);
    return false;
  }
  logger_->TracefWithCtx(Context, "tools: AMQP Consumer %v acknowledged", Delivery.RoutingKey);
  Acked = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const Error& reason) {
  if (Acked) {
    logger_->WarningfWithCtx(Context, "tools rabbitmq DeliveryContext Nack: message with key %s acked",
                             Delivery.RoutingKey);
    return false;
  }
  if (Nacked) {
    logger_->WarningfWithCtx(Context, "tools rabbitmq DeliveryContext Nack: message with key %s already nacked",
                             Delivery.RoutingKey);
    return false;
  }
  // Logged before the reject is sent, so the caller's reason is recorded even if the reject fails.
  logger_->ErrorfWithCtx(Context, "tools rabbitmq DeliveryContext Nack failed: consumer [%v] error: %v",
                         Delivery.RoutingKey, reason);
  if (Error err = Delivery.Reject(requeue)) {
    logger_->ErrorfWithCtx(Context, "tools rabbitmq DeliveryContext Nack failed: consumer [%v] error: %v",
                           Delivery.RoutingKey, err);
    return false;
  }
  Nacked = true;
  return true;
}

ServerOption ServerWithLogger(tools::ContextLogger* logger) {
  // A null logger becomes the no-op one, since the other methods use logger_ without checking it.
  return [logger](Server& s) { s.logger_ = logger ? logger : NopLogger(); };
}

Server::Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router)
    : Conn(std::move(conn)), router_(std::move(router)), logger_(DefaultLogger()) {}

std::shared_ptr<Server> Server::NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                          std::initializer_list<ServerOption> options) {
  std::shared_ptr<Server> s(new Server(std::move(conn), std::move(router)));
  for (const auto& opt : options) opt(*s);
  return s;
}

Server::~Server() {
  // Workers end when their streams close: with their channels.
  {
    // The lock must end before the joins: a worker takes mu_ on its way out, so joining while
    // holding it would deadlock.
    std::lock_guard lk(mu_);
    for (auto& [group, list] : routerGroupChannels_)
      for (auto& c : list) (void)c.channel->Close();
  }
  for (auto& t : workers_)
    if (t.joinable()) t.join();
}

std::size_t Server::ChannelCount() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& [group, list] : routerGroupChannels_) n += list.size();
  return n;
}

Result<std::shared_ptr<amqp::Channel>> Server::newChannel() {
  auto ch = Conn->Channel();
  if (!ch) return Fail(Wrap(ch.error(), "tools rabbitmq Server newChannel Channel failed"));
  return ch;
}

Error Server::bindGroup(const RouterGroup& group) {
  for (int w = 0; w < group.Workers(); ++w) {
    auto ch = newChannel();
    if (!ch) return Wrap(ch.error(), "tools rabbitmq Server bindGroup newChannel failed");
    {
      // Registered before the declarations, so the destructor and Shutdown can reach this channel
      // even when a later step fails.
      std::lock_guard lk(mu_);
      routerGroupChannels_[&group].push_back({*ch, ""});
    }
    if (Error err = (*ch)->ExchangeDeclare(group.Exchange()))
      return Wrap(err, "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    auto name = (*ch)->QueueDeclare(group.Queue());
    if (!name) return Wrap(name.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    // The limit is set on every worker's channel, so a group with 3 workers and a prefetch count
    // of 10 can hold 30 unacknowledged deliveries.
    if (Error err = (*ch)->Qos(static_cast<std::uint16_t>(group.Qos().PrefetchCount),
                               static_cast<std::uint32_t>(group.Qos().PrefetchSize), false))
      return Wrap(err, "tools rabbitmq Server bindGroup Qos failed");
    for (const auto& pattern : group.Bindings())
      if (Error err = (*ch)->QueueBind(*name, pattern, group.Exchange().Name, {}))
        return Wrap(err, "tools rabbitmq Server bindGroup QueueBind failed");
  }
  return {};
}

void Server::worker(const tools::Context& ctx, const RouterGroup& group, std::shared_ptr<amqp::Channel> channel,
                    std::shared_ptr<tools::Channel<amqp::Delivery>> deliveries) {
  for (;;) {
    ChanStatus st;
    // Waits on an empty context, so the end of ctx doesn't stop a worker; only an empty result
    // from the stream does.
    auto d = deliveries->Recv(tools::Context(), &st);
    if (!d) break;
    logger_->TracefWithCtx(ctx, "tools rabbitmq Server worker: received message with routingKey %s", d->RoutingKey);
    auto handlers = group.Engine().Route(d->RoutingKey);
    // No pattern matches: the delivery is left as it is, neither acked nor rejected.
    if (handlers.empty()) continue;
    DeliveryContext dc(ctx, std::move(*d), channel, std::move(handlers), logger_);
    dc.Next();
  }
  {
    // The count lets Shutdown stop waiting, and the id tells reapWorkers that this thread can be
    // joined with little delay.
    std::lock_guard lk(mu_);
    --running_;
    finished_.push_back(std::this_thread::get_id());
  }
  workersDone_.notify_all();
}

void Server::reapWorkers() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (std::find(finished_.begin(), finished_.end(), it->get_id()) != finished_.end()) {
        // The id is dropped with its thread because ids can be reused; a stale one could match a
        // new, running worker and block the join.
        std::erase(finished_, it->get_id());
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

void Server::removeActiveChannelsAfterReconnect() {
  std::lock_guard lk(mu_);
  // Only the lists are emptied, so the next pass doesn't consume on old channels. Running workers
  // keep their own shared pointer to theirs.
  for (auto& [group, list] : routerGroupChannels_) list.clear();
}

Error Server::ListenAndServe(const tools::Context& ctx) {
  for (;;) {
    reapWorkers();
    logger_->InfofWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    for (const auto& group : router_->Groups())
      if (Error err = bindGroup(*group)) return Wrap(err, "tools rabbitmq Server ListenAndServe bindGroup failed");

    // Pointers into the lists stay valid through the loop below, because the lists change only in
    // bindGroup and removeActiveChannelsAfterReconnect, both called from this function.
    std::vector<std::pair<const RouterGroup*, Consuming*>> todo;
    {
      std::lock_guard lk(mu_);
      for (auto& [group, list] : routerGroupChannels_)
        for (auto& c : list) todo.emplace_back(group, &c);
    }
    for (auto [group, c] : todo) {
      const auto& p = group->Consumer();
      auto consumer = c->channel->Consume({group->Queue().Name, p.ConsumerName, p.AutoAck, false, false, false,
                                           p.ConsumerArgs});
      if (!consumer) return Wrap(consumer.error(), "tools rabbitmq Server ListenAndServe Consume failed");
      // Held until the thread is stored: a worker that ends at once must wait for mu_, so it can't
      // lower running_ or report its id too early.
      std::lock_guard lk(mu_);
      c->tag = consumer->Tag;
      ++running_;
      // A named copy: clang 14 cannot capture a structured binding.
      workers_.emplace_back(
          [this, ctx, g = group, ch = c->channel, q = consumer->Deliveries] { worker(ctx, *g, ch, q); });
    }

    auto closed = Conn->NotifyClose(std::make_shared<tools::Channel<Error>>(0));
    auto reconnected = Conn->NotifyReconnect(std::make_shared<tools::Channel<Error>>(0));
    // Stays empty when a stream closes without a value, which counts as no error: a clean end for
    // closed, another pass for reconnected.
    std::optional<Error> got;
    auto take = [&got](std::optional<Error> v) { got = std::move(v); };
    const int which = Select(ctx, OnRecv<Error>(*closed, take), OnRecv<Error>(*reconnected, take));
    if (which < 0) return ctx.Err();
    const Error err = got ? *got : Error();
    if (which == 0) return err ? Wrap(err, "tools rabbitmq Server ListenAndServe NotifyClose failed") : Error();
    if (err) return Wrap(err, "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
    // The old channels' workers end by themselves when their streams close.
    removeActiveChannelsAfterReconnect();
  }
}

Error Server::Shutdown(const tools::Context& ctx) {
  // Copied so that the Cancel calls run without holding mu_.
  std::vector<std::pair<const RouterGroup*, Consuming>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [group, list] : routerGroupChannels_)
      for (auto& c : list) all.emplace_back(group, c);
  }
  for (auto& [group, c] : all)
    (void)c.channel->Cancel(c.tag.empty() ? group->Consumer().ConsumerName : c.tag);  // errors ignored
  Error result;
  {
    // The wait below tests ctx only when woken, so the end of ctx has to signal workersDone_.
    // Declared before lk, it is destroyed after the lock is released.
    tools::detail::CtxWake wake(ctx, mu_, workersDone_);
    std::unique_lock lk(mu_);
    workersDone_.wait(lk, [&] { return running_ == 0 || ctx.Done(); });
    // Tests the count rather than ctx, so workers that finish just as ctx ends still count as a
    // full shutdown.
    if (running_ != 0) result = Error::New("tools rabbitmq Server Shutdown interrupted");
  }
  Conn->Close(ctx);
  return result;
}

}  // namespace tools::rabbitmq
