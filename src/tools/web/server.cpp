// The server itself: listening, the accept loop, the sweeper that enforces
// deadlines and notices clients that hung up, shutdown, and the public Server
// methods; also the small text helpers the other pieces share.
#include "tools/web/server.hpp"

#include <poll.h>

#include <cctype>
#include <ctime>

#include "tools/web/server_internal.hpp"

namespace tools::web {

const Error ErrServerClosed = Error::New("http: Server closed");

namespace detail {

// The cast matters because tolower is undefined for negative char values. Only the first byte
// changes: "Address already in use" becomes "address already in use".
std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The cache is per thread, so no lock is needed. The returned reference belongs to the calling
// thread, and its text changes when that thread calls again in a later second.
const std::string& DateHeader() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

}  // namespace detail

using detail::kAcceptRetry;
using detail::kIoThreads;
using detail::kMinSweepInterval;
using detail::kPromptWorkersPerCore;
using detail::kSweepInterval;
using detail::LowerFirst;
using detail::ToNs;

namespace {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

void Server::Impl::Remove(Session* s) {
  // Declared outside the locked block so that, if this is the last reference, the session is
  // destroyed after mu is released.
  std::shared_ptr<Session> last;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s);
    if (it == sessions.end()) return;
    last = std::move(it->second);
    sessions.erase(it);
    open = sessions.size();
    // AddLingering clears the flag when it drops a session from the list, so a set flag means the
    // peer's entry exists and contains s.
    if (s->linger_counted) {
      const auto peer = lingering.find(s->peer);
      std::erase(peer->second, s);
      if (peer->second.empty()) lingering.erase(peer);
    }
  }
  cv.notify_all();
}

// With a limit of 16, the 17th connection pushes out the front one. That one stays in sessions
// until its own close reaches Remove. Kick takes the session's mutex while mu is held, so code
// holding a session's mutex must not take mu.
void Server::Impl::AddLingering(Session& s) {
  std::lock_guard lk(mu);
  auto& held = lingering[s.peer];
  held.push_back(&s);
  s.linger_counted = true;
  if (held.size() <= kMaxLingeringPerPeer) return;
  Session* oldest = held.front();
  held.pop_front();
  oldest->linger_counted = false;
  // Ended as a bound ends it: with a reset (see Session::Close).
  oldest->Kick(true);
}

// Completions run on accept_strand, so although the next accept is armed early, its handler waits
// until this one has registered its session and updated open. The limit check therefore counts
// every earlier accept.
void Server::Impl::Accept() {
  acceptor.async_accept(io.get_executor(), [this](beast::error_code ec, tcp::socket sock) {
    if (closing || !acceptor.is_open()) return;
    if (ec) {
      // These errors can pass, so accepting resumes after a short pause instead of spinning. Any
      // other error ends the accept loop and wakes ListenAndServe.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_memory) {
        accept_retry.expires_after(kAcceptRetry);
        // A cancelled wait calls Accept too; during shutdown that attempt ends at the closing
        // check above.
        accept_retry.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      {
        std::lock_guard lk(mu);
        accept_error = Error::New("accept tcp " + EndpointText(acceptor.local_endpoint(ec)) + ": " +
                                  LowerFirst(ec.message()));
      }
      cv.notify_all();
      return;
    }
    Accept();
    if (open.load() >= opts.max_connections) {
      // The newest connection goes: those already open keep their service.
      beast::error_code ignored;
      sock.close(ignored);
      return;
    }
    beast::error_code ignored;
    sock.non_blocking(true, ignored);
    sock.set_option(tcp::no_delay(true), ignored);
    auto s = std::make_shared<Session>(*this, std::move(sock));
    s->local = EndpointText(s->sock.local_endpoint(ignored));
    const tcp::endpoint remote = s->sock.remote_endpoint(ignored);
    s->remote = EndpointText(remote);
    s->peer = remote.address().to_string();
    {
      std::lock_guard lk(mu);
      sessions.emplace(s.get(), s);
      open = sessions.size();
    }
    cv.notify_all();
    s->StartIdle();
  });
}

// The timer is set again only after Sweep returns, so sweeps do not overlap.
void Server::Impl::ArmSweep() {
  sweep_timer.expires_after(sweep_every);
  sweep_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    Sweep();
    ArmSweep();
  });
}

// Ends connections whose limit has passed and notices clients that hung up
// while their request is handled (POLLRDHUP: the peer closed, whether or not
// its body has been read). One poll() for all running requests.
void Server::Impl::Sweep() {
  const std::int64_t now = ToNs(Clock::now());
  // Entries match fds by index, and the shared pointers keep the sessions alive once mu is
  // released.
  std::vector<std::shared_ptr<Session>> running;
  std::vector<pollfd> fds;
  {
    std::lock_guard lk(mu);
    for (auto& [p, s] : sessions) {
      const std::int64_t d = s->deadline.load(std::memory_order_relaxed);
      if (d != 0 && now >= d) {
        s->Kick(true);
      } else if (s->phase.load(std::memory_order_relaxed) == Phase::kHandler) {
        running.push_back(s);
        fds.push_back({s->fd, POLLRDHUP, 0});
      }
    }
  }
  if (fds.empty()) return;
  // The zero timeout keeps the I/O thread from waiting here.
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) running[i]->Gone();
}

void Server::Impl::KickIdle(bool all) {
  std::lock_guard lk(mu);
  for (auto& [p, s] : sessions) {
    const Phase ph = s->phase.load();
    if (all || ph == Phase::kIdle || ph == Phase::kHead || ph == Phase::kLinger) s->Kick(false);
  }
}

// The order matters: sessions need the running loop to close, so the I/O threads stop only once
// the map is empty, and the workers end last. KickIdle locks mu itself, hence the unlock around
// it.
void Server::Impl::Stop() {
  StopListening();
  {
    std::unique_lock lk(mu);
    while (!sessions.empty()) {
      lk.unlock();
      KickIdle(true);
      lk.lock();
      cv.wait_for(lk, 10ms);
    }
  }
  if (!io_threads.empty()) {
    // No connection is left: what the loop still waits for (the sweep timer,
    // a closed listener) is dropped with it.
    work.reset();
    io.stop();
    for (auto& t : io_threads) t.join();
  }
  {
    std::lock_guard lk(pool_mu);
    pool_stop = true;
  }
  pool_cv.notify_all();
  for (auto& t : workers) t.join();
  for (auto& t : exited) t.join();
}

Server::Server(ServerOptions options, Handler handler)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_, std::move(handler))) {
  // A quarter of the shortest limit keeps a deadline from being overrun by much: a head_timeout of
  // 200ms gives a sweep every 50ms, while the defaults stay at kSweepInterval.
  auto every = std::min<Clock::duration>({kSweepInterval, options_.head_timeout / 4, options_.write_stall_timeout / 4});
  if (options_.read_timeout.count() > 0) every = std::min<Clock::duration>(every, options_.read_timeout / 4);
  impl_->sweep_every = std::max<Clock::duration>(every, kMinSweepInterval);
  impl_->linger_idle = options_.linger_idle;
  // Zero means no limit and must be skipped, or the minimum would end lingering at once.
  if (options_.read_timeout.count() > 0)
    impl_->linger_idle = std::min<Clock::duration>(impl_->linger_idle, options_.read_timeout);
  impl_->prompt_workers = kPromptWorkersPerCore * std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() { impl_->Stop(); }

std::string Server::Addr() const { return options_.host + ":" + std::to_string(options_.port); }

std::size_t Server::OpenConnections() const { return impl_->open.load(); }

bool Server::WaitOpenConnections(const tools::Context& ctx, std::size_t n) const {
  Impl& s = *impl_;
  // Must be constructed before the lock below: if ctx has already ended, the callback runs right
  // here and takes mu. Destruction in reverse order also frees mu before waiting for a callback
  // still running.
  std::stop_callback wake(ctx.Token(), [&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.sessions.size() == n || ctx.Done(); });
  return s.sessions.size() == n;
}

std::size_t Server::HandlerThreads() const {
  std::lock_guard lk(impl_->pool_mu);
  return impl_->workers.size();
}

std::size_t Server::BusyHandlerThreads() const {
  std::lock_guard lk(impl_->pool_mu);
  return impl_->busy;
}

bool Server::WaitListening(const tools::Context& ctx) {
  Impl& s = *impl_;
  std::stop_callback wake(ctx.Token(), [&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lk(s.mu);
    // A failed listen ends the wait as well, but only kListening yields true.
    s.cv.wait(lk, [&] { return s.listen_state != Impl::ListenState::kNotYet || ctx.Done(); });
    ok = s.listen_state == Impl::ListenState::kListening;
  }
  return ok;
}

Error Server::ListenAndServe(const tools::Context& base) {
  Impl& s = *impl_;
  auto fail_listen = [&](const std::string& op, const boost::system::error_code& ec) {
    {
      std::lock_guard lk(s.mu);
      s.listen_state = Impl::ListenState::kFailed;
    }
    s.cv.notify_all();
    return Error::New("listen tcp " + Addr() + ": " + op + ": " + LowerFirst(ec.message()));
  };

  boost::system::error_code ec;
  // An empty host means every IPv4 interface. Otherwise the host is tried as a literal address
  // first, then looked up as a name, and the first result is used.
  asio::ip::address addr = options_.host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                 : asio::ip::make_address(options_.host, ec);
  if (ec) {
    tcp::resolver resolver(s.io);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || results.empty()) return fail_listen("lookup " + options_.host, ec);
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, options_.port);
  s.acceptor.open(ep.protocol(), ec);
  if (ec) return fail_listen("socket", ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) return fail_listen("bind", ec);
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_listen("listen", ec);
  // Reads back the port the system chose when 0 was configured. It is stored before kListening is
  // published, so BoundPort is valid once WaitListening returns true.
  bound_port_ = s.acceptor.local_endpoint().port();

  // Set before the I/O threads start, so they can read it without a lock. The work guard keeps
  // run() from returning while nothing is pending.
  s.base = base;
  s.work.emplace(s.io.get_executor());
  asio::post(s.accept_strand, [&s] { s.Accept(); });
  asio::post(s.io, [&s] { s.ArmSweep(); });
  for (int i = 0; i < kIoThreads; ++i) s.io_threads.emplace_back([&s] { s.io.run(); });
  {
    std::lock_guard lk(s.mu);
    s.listen_state = Impl::ListenState::kListening;
  }
  s.cv.notify_all();

  std::unique_lock lk(s.mu);
  // Wakes as soon as closing is set, so this can return while Shutdown is still waiting for active
  // requests.
  s.cv.wait(lk, [&] { return s.closing.load() || s.accept_error; });
  return s.accept_error ? s.accept_error : ErrServerClosed;
}

Error Server::Shutdown(const tools::Context& ctx) {
  Impl& s = *impl_;
  s.StopListening();
  std::stop_callback wake(ctx.Token(), [&s] {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  });
  Error result;
  {
    std::unique_lock lk(s.mu);
    for (;;) {
      // Tested before ctx, so a drain that completes just as ctx ends still counts as success.
      // When ctx ends first, active connections are left running.
      if (s.sessions.empty()) break;
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      lk.unlock();
      // Connections that turn idle after finishing a request close on their
      // own; this catches those that were waiting already.
      s.KickIdle(false);
      lk.lock();
      s.cv.wait_for(lk, 10ms);
    }
  }
  return result;
}

}  // namespace tools::web
