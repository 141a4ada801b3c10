#include "tools/rabbitmq/publisher.hpp"

#include "tools/text/format.hpp"
#include "tools/tracing/propagation.hpp"
#include "tools/rabbitmq/confirm_window.hpp"
#include "tools/rabbitmq/middlewares/headers_carrier.hpp"

namespace tools::rabbitmq {

namespace {
const Error kNoChannel = Error::New("channel/connection is not open");
// How long nacked messages wait before they are written again.
constexpr auto kNackPause = std::chrono::seconds(1);
}  // namespace

struct Publisher::State {
  using Entry = ConfirmWindow::Entry;

  std::string exchange;
  std::mutex mu;  // held while writing to the channel, so tags follow window order
  std::condition_variable changed;
  std::shared_ptr<amqp::Channel> ch;
  std::uint64_t generation = 0;
  ConfirmWindow window{kConfirmWindow, kConfirmWindowBytes};
  std::atomic<std::uint64_t> confirmedThrough{0};  // every seq up to this one is confirmed
  bool usable = false;        // `ch` takes writes (false once it failed or closed)
  bool writing = false;       // a thread is writing entries out (at most one)
  bool detached = false;
  Context ready;
  CancelFunc readyCancel;
  tools::Channel<bool> kick{1};  // nacked messages wait to be written again

  State() { std::tie(ready, readyCancel) = WithCancel(Context::Background()); }

  static constexpr std::size_t kMaxBatchBytes = 256 << 10;

  void UpdateConfirmedLocked() { confirmedThrough.store(window.ConfirmedThrough(), std::memory_order_release); }

  // Writes every entry waiting to be (re)written, in window order, batching
  // them into few sends. One thread writes at a time; a caller that finds a
  // writer at work leaves its entry to it. The lock is released while bytes
  // go out, so other threads keep adding entries meanwhile. Call with lk held.
  void WriteLocked(std::unique_lock<std::mutex>& lk) {
    if (writing) return;
    writing = true;
    std::string frames;
    while (window.NextToWrite() != nullptr && usable && ch) {
      auto c = ch;
      const std::uint64_t gen = generation;
      frames.clear();
      std::size_t count = 0;
      std::optional<Entry> single;  // a message with properties goes through the library
      while (Entry* next = window.NextToWrite()) {
        Entry& e = *next;
        if (!c->EncodePublish(frames, exchange, *e.key, e.mandatory, e.immediate, e.msg)) {
          if (count == 0) {
            single = e;
            window.MarkWritten(e);
          }
          break;
        }
        window.MarkWritten(e);
        ++count;
        if (frames.size() >= kMaxBatchBytes) break;
      }
      lk.unlock();
      Error err;
      if (single) {
        auto tag = c->Publish(exchange, *single->key, single->mandatory, single->immediate, single->msg);
        if (!tag) err = tag.error();
      } else {
        err = c->WriteEncoded(frames, count);
      }
      lk.lock();
      // The written entries keep their tags either way: after a failure the
      // next channel rewrites everything unconfirmed.
      if (err && gen == generation) usable = false;
    }
    writing = false;
  }

  void OnConfirm(std::uint64_t gen, std::uint64_t tag, bool multiple, bool ack) {
    {
      std::lock_guard lk(mu);
      if (gen != generation) return;  // a confirm of a channel already replaced
      if (window.Confirm(tag, multiple, ack)) (void)kick.TrySend(true);
      UpdateConfirmedLocked();
    }
    changed.notify_all();
  }

  // A new channel is in place: rewrite what the old one left unconfirmed.
  void Install(std::shared_ptr<amqp::Channel> c, std::uint64_t gen) {
    CancelFunc wake;
    {
      std::unique_lock lk(mu);
      ch = std::move(c);
      generation = gen;
      usable = true;
      window.Rewind();
      wake = std::exchange(readyCancel, nullptr);
      std::tie(ready, readyCancel) = WithCancel(Context::Background());
      WriteLocked(lk);  // a failure leaves the rest for the next channel
    }
    wake();
    changed.notify_all();
  }
};

PublisherOption PublisherWithRetries() {
  return [](Publisher& p) { p.retryPublish_ = true; };
}
PublisherOption PublisherWithLogger(LoggerConfig cfg) {
  return [cfg = std::move(cfg)](Publisher& p) { p.loggerCfg_ = cfg; };
}
PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key) {
  return [queue = std::move(queue), key = std::move(binding_key)](Publisher& p) {
    p.declareQueue_ = true;
    p.queueParams_ = queue;
    p.bindingKey_ = key;
  };
}
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max) {
  return [max](Publisher& p) { p.maxTimeout_ = max; };
}
PublisherOption PublisherWithTraceInjection() {
  return [](Publisher& p) { p.withTraceInjection_ = true; };
}
PublisherOption PublisherWithTime(TimeSource& time) {
  return [&time](Publisher& p) { p.time_ = &time; };
}

Publisher::Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange)
    : Conn(std::move(conn)),
      exchangeParams_(std::move(exchange)),
      loggerCfg_{DefaultLogger(), nullptr},
      state_(std::make_shared<State>()) {
  state_->exchange = exchangeParams_.Name;
}

Result<std::shared_ptr<Publisher>> Publisher::NewPublisher(std::shared_ptr<Connection> conn, ExchangeParams exchange,
                                                           std::initializer_list<PublisherOption> options) {
  std::shared_ptr<Publisher> p(new Publisher(std::move(conn), std::move(exchange)));
  for (const auto& opt : options) opt(*p);
  if (!p->loggerCfg_.Logger) p->loggerCfg_.Logger = NopLogger();
  if (Error err = p->prepareChannelAndTransport())
    return Fail(Wrap(err, "tools rabbitmq NewPublisher prepareChannelAndTransport failed"));
  p->watcher_ = std::thread([raw = p.get()] { raw->watchReconnect(); });
  return p;
}

Publisher::~Publisher() {
  (void)close_.TrySend(true);
  if (watcher_.joinable()) watcher_.join();
  std::shared_ptr<amqp::Channel> ch;
  {
    std::lock_guard lk(state_->mu);
    ch = std::move(state_->ch);
  }
  if (ch) (void)ch->Close();  // best effort: the broker drops the channel with the connection anyway
}

Error Publisher::declareAndBind(amqp::Channel& ch, const std::string& bindingKey) {
  if (Error err = ch.ExchangeDeclare(exchangeParams_))
    return Wrap(err, "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed");
  if (!declareQueue_) return {};
  auto name = ch.QueueDeclare(queueParams_);
  if (!name) return Wrap(name.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed");
  if (Error err = ch.QueueBind(*name, bindingKey, exchangeParams_.Name, {}))
    return Wrap(err, "tools rabbitmq Publisher declareAndBind QueueBind failed");
  return {};
}

Error Publisher::prepareChannelAndTransport() {
  auto ch = Conn->Channel();
  if (!ch)
    return Wrap(Wrap(ch.error(), "tools rabbitmq Publisher newChannel Channel failed"),
                "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  if (Error err = declareAndBind(**ch, bindingKey_))
    return Wrap(err, "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  std::uint64_t gen;
  {
    std::lock_guard lk(state_->mu);
    gen = state_->generation + 1;
  }
  // Confirms are internal: the messages on the wire are unchanged.
  if (Error err = (*ch)->Confirm([state = state_, gen](std::uint64_t tag, bool multiple, bool ack) {
        state->OnConfirm(gen, tag, multiple, ack);
      }))
    return Wrap(err, "tools rabbitmq Publisher prepareChannelAndTransport Confirm failed");
  state_->Install(std::move(*ch), gen);
  return {};
}

void Publisher::injectTrace(const Context& ctx, amqp::Table& headers) const {
  middlewares::HeadersCarrier carrier(headers);
  trace::GetTextMapPropagator()->Inject(ctx, carrier);
}

void Publisher::log(const Context& ctx, const std::string& exchange, const std::string& key) const {
  auto* logger = loggerCfg_.Logger;
  if (!logger || !logger->Enabled(Level::kInfo)) return;
  LogParams params{exchange, key};
  std::string text = loggerCfg_.Formatter ? loggerCfg_.Formatter(params) : "{" + exchange + " " + key + "}";
  logger->InfolnWithCtx(ctx, text);
}

Error Publisher::waitRetry(const Context& ctx, const Context& ready, Backoff& backoff) {
  auto [wait_ctx, cancel] = WithCancel(ctx);
  Error err;
  {
    std::stop_callback wake(ready.Token(), cancel);
    err = backoff.BackoffRetry(wait_ctx);
  }
  cancel();
  // Woken because the channel is back: try again at once.
  if (err && !ctx.Done()) return {};
  return err;
}

Error Publisher::Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate, Message msg) {
  State& s = *state_;
  State::Entry entry{0, 0, std::make_shared<const std::string>(key), mandatory, immediate, false, std::move(msg)};
  if (withTraceInjection_) injectTrace(ctx, entry.msg.Headers);
  std::unique_ptr<sigmoidBackoff> backoff;
  for (;;) {
    Error err;
    // The channel-back signal of the moment the channel was found unusable: a
    // channel installed after that check has cancelled it, so the wait below
    // cannot miss the wake-up.
    Context ready;
    {
      std::unique_lock lk(s.mu);
      // Room in the confirm window first; the wait also ends with ctx.
      if (s.window.Full() && !s.detached) {
        lk.unlock();
        {
          tools::detail::CtxWake wake(ctx, s.mu, s.changed);
          lk.lock();
          s.changed.wait(lk, [&] { return !s.window.Full() || s.detached || ctx.Done(); });
          lk.unlock();
        }
        lk.lock();
        if (s.window.Full() && !s.detached)
          return Wrap(ctx.Err(), "tools rabbitmq Publisher Publish confirm window wait failed");
      }
      if (s.usable && s.ch && !s.detached) {
        // The message joins the window; this thread writes it out unless
        // another one is writing already and will take it along.
        s.window.Push(std::move(entry));
        s.WriteLocked(lk);
      } else {
        err = kNoChannel;  // closed, failed, or never opened: retried below
        ready = s.ready;
      }
    }
    if (!err) {
      consecutiveErrors_.store(0);
      log(ctx, exchangeParams_.Name, key);
      return {};
    }
    if (loggerCfg_.Logger->Enabled(Level::kWarning))
      loggerCfg_.Logger->WarninglnWithCtx(ctx, Sprintf("tools rabbitmq Publisher Publish failed: %v", err));
    consecutiveErrors_.fetch_add(1);
    if (!retryPublish_ || connClosed_.load()) return Wrap(err, "tools rabbitmq Publisher Publish retryPublish failed");
    if (!backoff) backoff = NewBackoff(maxTimeout_, {BackoffWithLogger(loggerCfg_.Logger), BackoffWithTime(*time_)});
    if (Error werr = waitRetry(ctx, ready, *backoff)) return Wrap(werr, "tools rabbitmq Publish BackoffRetry failed");
  }
}

std::size_t Publisher::TryPublish(const std::string& key, std::span<std::string> bodies) {
  State& s = *state_;
  std::size_t taken = 0;
  {
    std::unique_lock lk(s.mu);
    if (!s.usable || !s.ch || s.detached) return 0;
    auto shared_key = std::make_shared<const std::string>(key);
    while (taken < bodies.size() && !s.window.Full()) {
      State::Entry e{0, 0, shared_key, false, false, false, {}};
      e.msg.Body = std::move(bodies[taken]);
      s.window.Push(std::move(e));
      ++taken;
    }
    if (taken > 0) s.WriteLocked(lk);
  }
  if (taken > 0) {
    consecutiveErrors_.store(0);
    for (std::size_t i = 0; i < taken; ++i) log(Context(), exchangeParams_.Name, key);
  }
  return taken;
}

std::uint64_t Publisher::ConfirmedThrough() const {
  return state_->confirmedThrough.load(std::memory_order_acquire);
}

bool Publisher::Ready() const {
  std::lock_guard lk(state_->mu);
  return state_->usable && state_->ch && !state_->detached;
}

bool Publisher::Detached() const {
  std::lock_guard lk(state_->mu);
  return state_->detached;
}

Error Publisher::Close() {
  (void)close_.TrySend(true);
  std::shared_ptr<amqp::Channel> ch;
  {
    std::lock_guard lk(state_->mu);
    ch = state_->ch;
    state_->usable = false;
  }
  if (!ch) return {};
  if (Error err = ch->Close()) return Wrap(err, "rabbitmq Publisher Close Close failed");
  return {};
}

Error Publisher::WaitConfirmed(const Context& ctx) {
  State& s = *state_;
  tools::detail::CtxWake wake(ctx, s.mu, s.changed);
  std::unique_lock lk(s.mu);
  s.changed.wait(lk, [&] { return s.window.Empty() || ctx.Done(); });
  if (!s.window.Empty()) return Wrap(ctx.Err(), "tools rabbitmq Publisher WaitConfirmed failed");
  return {};
}

std::size_t Publisher::Unconfirmed() const {
  std::lock_guard lk(state_->mu);
  return state_->window.Size();
}

void Publisher::detach() {
  connClosed_.store(true);
  CancelFunc wake;
  {
    std::lock_guard lk(state_->mu);
    state_->detached = true;
    // Nothing will confirm or rewrite these any more.
    state_->window.Clear();
    wake = std::exchange(state_->readyCancel, [] {});
  }
  // Publishes waiting for a retry try once more, fail and give up.
  if (wake) wake();
  state_->changed.notify_all();
}

void Publisher::watchReconnect() {
  auto* logger = loggerCfg_.Logger;
  const Context bg;
  auto logf = [&](Level level, std::string text) {
    if (logger->Enabled(level)) logger->LogWithCtx(bg, level, std::move(text));
  };
  // Reopening after a failure is retried with backoff (it never gives up while
  // the connection lives); a reconnect notice retries at once.
  std::unique_ptr<sigmoidBackoff> reopen;
  bool channel_dead = false;
  std::shared_ptr<tools::Channel<Error>> closed, reconnected;
  auto channel_closed = std::make_shared<tools::Channel<Error>>(1);
  auto watch_channel = [&] {
    channel_closed = std::make_shared<tools::Channel<Error>>(1);
    std::shared_ptr<amqp::Channel> ch;
    {
      std::lock_guard lk(state_->mu);
      ch = state_->ch;
    }
    // Outside the state lock: the channel waits for the connection's lock,
    // which a library call stuck on a silent broker holds until the watchdog
    // ends it, while the state lock is what a timed-out publish (a callback
    // on the process's timer thread) takes to wake its waiter.
    if (ch) ch->NotifyClose(channel_closed);
  };
  watch_channel();
  auto try_reopen = [&] {
    if (Error err = prepareChannelAndTransport()) {
      logf(Level::kError, Sprintf("tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: %v", err));
      channel_dead = true;
      if (!reopen) reopen = NewBackoff(maxTimeout_, {BackoffWithLogger(nullptr), BackoffWithTime(*time_)});
      return;
    }
    logf(Level::kInfo, "tools rabbitmq Publisher watchReconnect reconnected successfully");
    channel_dead = false;
    reopen.reset();
    watch_channel();
  };
  for (;;) {
    // Subscriptions are one-shot and either broadcast drops the other list:
    // renew both after any connection event.
    if (!closed) {
      closed = Conn->NotifyClose(std::make_shared<tools::Channel<Error>>(0));
      reconnected = Conn->NotifyReconnect(std::make_shared<tools::Channel<Error>>(0));
    }
    Context wait_ctx;
    CancelFunc cancel_wait = [] {};
    if (channel_dead) std::tie(wait_ctx, cancel_wait) = WithTimeout(wait_ctx, reopen->NextDelay(), *time_);
    enum { kStop, kClose, kReconnect, kKick, kChannelClosed };
    std::optional<Error> got;
    bool got_value = false;
    auto take = [&](std::optional<Error> v) {
      got_value = v.has_value();
      got = std::move(v);
    };
    const int which = Select(wait_ctx, OnRecv<bool>(close_, [](std::optional<bool>) {}),
                             OnRecv<Error>(*closed, take), OnRecv<Error>(*reconnected, take),
                             OnRecv<bool>(state_->kick, [](std::optional<bool>) {}),
                             OnRecv<Error>(*channel_closed, [](std::optional<Error>) {}));
    cancel_wait();
    if (which == kStop) break;
    if (which == kClose) {
      if (got_value && *got) logf(Level::kError, Sprintf("tools rabbitmq Publisher watchReconnect NotifyClose failed: %v", *got));
      break;
    }
    if (which == kReconnect) {
      closed.reset();
      if (got_value && *got) {
        logf(Level::kError, Sprintf("tools rabbitmq Publisher watchReconnect NotifyReconnect failed: %v", *got));
        break;
      }
      try_reopen();
      continue;
    }
    if (which == kKick) {
      // Nacked messages go back to the broker after a pause (a stop ends it).
      auto [pause, cancel_pause] = WithTimeout(Context(), kNackPause, *time_);
      const bool stop = Select(pause, OnRecv<bool>(close_, [](std::optional<bool>) {})) == 0;
      cancel_pause();
      if (stop) break;
      std::unique_lock lk(state_->mu);
      state_->window.Unpark();
      state_->WriteLocked(lk);
      continue;
    }
    if (which == kChannelClosed) {
      // The channel ended on its own (the broker closed it, or the connection
      // failed and a reconnect notice will follow): reopen once the
      // connection is usable.
      channel_dead = true;
      {
        std::lock_guard lk(state_->mu);
        state_->usable = false;
      }
      channel_closed = std::make_shared<tools::Channel<Error>>(1);
      if (!reopen) reopen = NewBackoff(maxTimeout_, {BackoffWithLogger(nullptr), BackoffWithTime(*time_)});
      continue;
    }
    // The reopen delay passed.
    if (Conn->IsAlive() && !Conn->IsClosed()) {
      reopen->Advance();  // the delay was waited above, together with the other events
      try_reopen();
    }
  }
  detach();
}

}  // namespace tools::rabbitmq
