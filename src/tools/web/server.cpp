#include "tools/web/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <ctime>
#include <thread>

#include "tools/percent.hpp"
#include "tools/timer.hpp"
#include "tools/web/hangup_watcher.hpp"

namespace tools::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

constexpr std::size_t kWriteBuffer = 4096;
// Unread request body the server still reads past so the connection can be
// reused; beyond this the connection is closed instead.
constexpr std::size_t kMaxDrain = 256 * 1024;

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// RFC 7231 date, recomputed once a second per thread.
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

bool BodyAllowedForStatus(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

struct Server::Conn {
  explicit Conn(asio::io_context& io) : sock(io) {}
  tcp::socket sock;
  std::string local, remote;
  std::atomic<bool> idle{true};
  std::atomic<bool> timed_out{false};
  // Guards the fd against shutdown() calls from other threads after close.
  std::mutex mu;
  bool closed = false;

  void ShutdownFd(int how) {
    std::lock_guard lk(mu);
    if (!closed) ::shutdown(sock.native_handle(), how);
  }
  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    boost::system::error_code ec;
    sock.close(ec);
  }
};

namespace {

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(int fd, const std::string& local, const std::string& remote, bool http11, bool close_after,
             const std::atomic<bool>& server_closing)
      : fd_(fd), local_(local), remote_(remote), http11_(http11), close_after_(close_after),
        server_closing_(server_closing) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!Written()) status_ = status;
  }
  void WriteHeaderNow() override {
    if (!Written()) size_ = 0;
  }
  Result<std::size_t> Write(std::string_view data) override {
    WriteHeaderNow();
    if (err_) return Fail(err_);
    if (!BodyAllowedForStatus(status_))
      return Fail(Error::New("http: request method or response status code does not allow body"));
    size_ += static_cast<std::int64_t>(data.size());
    if (buf_.size() + data.size() < kWriteBuffer) {
      buf_.append(data);
    } else {
      if (Error e = Send(data, false)) return Fail(e);
    }
    return data.size();
  }
  Error Flush() override {
    WriteHeaderNow();
    if (err_) return err_;
    return Send({}, false);
  }
  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  // Ends the answer: sends the head (with the length when nothing was sent yet)
  // and what is buffered, or the last chunk.
  Error Finish() {
    WriteHeaderNow();
    if (err_) return err_;
    return Send({}, true);
  }
  bool CloseAfter() const { return close_after_; }
  void SetCloseAfter() { close_after_ = true; }
  // Sends a 100 Continue interim answer.
  Error SendContinue() { return SendRaw("HTTP/1.1 100 Continue\r\n\r\n"); }

 private:
  Error Send(std::string_view extra, bool final) {
    std::string out;
    const std::size_t payload = buf_.size() + extra.size();
    if (!head_sent_) {
      AppendHead(out, final ? std::optional<std::size_t>(payload) : std::nullopt);
      head_sent_ = true;
    }
    if (chunked_) {
      if (payload > 0) {
        char len[32];
        int n = std::snprintf(len, sizeof len, "%zx\r\n", payload);
        out.append(len, n);
        out += buf_;
        out += extra;
        out += "\r\n";
      }
      if (final) out += "0\r\n\r\n";
    } else {
      out += buf_;
      out += extra;
    }
    buf_.clear();
    if (out.empty()) return {};
    return SendRaw(out);
  }

  void AppendHead(std::string& out, std::optional<std::size_t> known_length) {
    if (server_closing_) close_after_ = true;  // no keep-alive once shutdown began
    out += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status_);
    out += ' ';
    out += StatusText(status_);
    out += "\r\n";
    const bool body_ok = BodyAllowedForStatus(status_);
    if (body_ok && !header_.Has("Content-Type") && known_length.value_or(1) > 0 && !buf_.empty())
      header_.Set("Content-Type", "text/plain; charset=utf-8");
    const bool handler_chunked =
        header_.Get("Transfer-Encoding").has_value() && EqualFold(*header_.Get("Transfer-Encoding"), "chunked");
    if (!body_ok) {
      header_.Del("Content-Length");
      header_.Del("Transfer-Encoding");
    } else if (handler_chunked && http11_) {
      chunked_ = true;
      header_.Del("Content-Length");
    } else if (header_.Has("Content-Length")) {
      // The handler framed the body itself.
    } else if (known_length) {
      header_.Set("Content-Length", std::to_string(*known_length));
    } else if (http11_) {
      chunked_ = true;
      header_.Set("Transfer-Encoding", "chunked");
    } else {
      close_after_ = true;  // body delimited by closing the connection
    }
    if (close_after_) header_.Del("Connection");  // ours replaces any the handler set
    for (const auto& [k, v] : header_.All()) {
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (!header_.Has("Date")) {
      out += "Date: ";
      out += DateHeader();
      out += "\r\n";
    }
    if (close_after_) out += "Connection: close\r\n";
    out += "\r\n";
  }

  Error SendRaw(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = Error::New("write tcp " + local_ + "->" + remote_ + ": write: " + LowerFirst(std::strerror(errno)));
        close_after_ = true;
        return err_;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  const int fd_;
  const std::string& local_;
  const std::string& remote_;
  const bool http11_;
  bool close_after_;
  const std::atomic<bool>& server_closing_;
  Headers header_;
  int status_ = 200;
  std::int64_t size_ = -1;
  bool head_sent_ = false;
  bool chunked_ = false;
  std::string buf_;
  Error err_;
};

using Parser = http::request_parser<http::buffer_body>;

class ConnBody final : public BodyReader {
 public:
  ConnBody(Server::Conn& conn, beast::flat_buffer& buffer, Parser& parser, ConnWriter& writer, bool expect_continue)
      : conn_(conn), buffer_(buffer), parser_(parser), writer_(writer), expect_continue_(expect_continue) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    while (!parser_.is_done()) {
      if (expect_continue_) {
        expect_continue_ = false;
        if (Error e = writer_.SendContinue()) return Fail(e);
      }
      parser_.get().body().data = buf;
      parser_.get().body().size = n;
      parser_.get().body().more = true;
      boost::system::error_code ec;
      http::read_some(conn_.sock, buffer_, parser_, ec);
      const std::size_t got = n - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (conn_.timed_out) return Fail(Error::New("read tcp " + conn_.local + "->" + conn_.remote + ": i/o timeout"));
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
          return Fail(Error::New("unexpected EOF"));
        return Fail(Error::New(ec.message()));
      }
      if (got > 0) return got;
    }
    return std::size_t{0};
  }

 private:
  Server::Conn& conn_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  ConnWriter& writer_;
  bool expect_continue_;
};

// Answers a request that cannot be parsed and ends the connection. The rest of
// what the client sent is read and dropped for a moment first: closing with
// unread input would reset the connection and the client might lose the answer.
void WritePlainError(int fd, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  [[maybe_unused]] auto r = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  timeval tv{0, 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char sink[4096];
  for (int i = 0; i < 256 && ::recv(fd, sink, sizeof sink, 0) > 0; ++i) {
  }
}

}  // namespace

Server::Server(ServerOptions options, Handler handler) : options_(std::move(options)), handler_(std::move(handler)) {}

Server::~Server() {
  closing_ = true;
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  std::unique_lock lk(mu_);
  while (!conns_.empty()) {
    for (auto& [id, c] : conns_) c->ShutdownFd(SHUT_RDWR);
    cv_.wait_for(lk, std::chrono::milliseconds(10));
  }
}

std::string Server::Addr() const { return options_.host + ":" + std::to_string(options_.port); }

bool Server::WaitListening(const tools::Context& ctx) {
  auto id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool ok;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return listen_state_ != ListenState::kNotYet || ctx.Done(); });
    ok = listen_state_ == ListenState::kListening;
  }
  ctx.RemoveOnDone(id);
  return ok;
}

Error Server::ListenAndServe(const tools::Context& base) {
  asio::io_context& io = io_;
  tcp::acceptor acceptor(io);
  auto fail_listen = [&](const std::string& op, const boost::system::error_code& ec) {
    {
      std::lock_guard lk(mu_);
      listen_state_ = ListenState::kFailed;
    }
    cv_.notify_all();
    return Error::New("listen tcp " + Addr() + ": " + op + ": " + LowerFirst(ec.message()));
  };

  boost::system::error_code ec;
  asio::ip::address addr = options_.host.empty() ? asio::ip::address(asio::ip::address_v4::any())
                                                 : asio::ip::make_address(options_.host, ec);
  if (ec) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(options_.host, std::to_string(options_.port), ec);
    if (ec || results.empty()) return fail_listen("lookup " + options_.host, ec);
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, options_.port);
  acceptor.open(ep.protocol(), ec);
  if (ec) return fail_listen("socket", ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail_listen("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_listen("listen", ec);

  bound_port_ = acceptor.local_endpoint().port();
  listen_fd_ = acceptor.native_handle();
  {
    std::lock_guard lk(mu_);
    listen_state_ = ListenState::kListening;
  }
  cv_.notify_all();

  // The listener closes with this frame; nobody may shut its number down later.
  struct ForgetFd {
    std::atomic<int>& fd;
    ~ForgetFd() { fd = -1; }
  } forget{listen_fd_};
  for (;;) {
    if (closing_) return ErrServerClosed;
    auto conn = std::make_shared<Conn>(io);
    acceptor.accept(conn->sock, ec);
    if (ec) {
      if (closing_) return ErrServerClosed;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Error::New("accept tcp " + Addr() + ": " + LowerFirst(ec.message()));
    }
    conn->sock.set_option(tcp::no_delay(true), ec);
    conn->local = EndpointText(conn->sock.local_endpoint(ec));
    conn->remote = EndpointText(conn->sock.remote_endpoint(ec));
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = next_conn_++;
      conns_.emplace(id, conn);
    }
    std::thread([this, conn = std::move(conn), id, base]() mutable {
      ServeConn(conn, base);
      conn->Close();
      conn.reset();
      // The map holds the last reference: the socket goes while the server (and
      // its io_context) is still alive.
      std::lock_guard lk(mu_);
      conns_.erase(id);
      cv_.notify_all();
    }).detach();
  }
}

void Server::ServeConn(std::shared_ptr<Conn> conn, const tools::Context& base) {
  const int fd = conn->sock.native_handle();
  beast::flat_buffer buffer;
  for (;;) {
    conn->idle = true;
    if (closing_) return;
    TimerQueue::Id deadline = 0;
    if (options_.read_timeout.count() > 0) {
      deadline = TimerQueue::Global().After(options_.read_timeout, [conn] {
        conn->timed_out = true;
        conn->ShutdownFd(SHUT_RD);
      });
    }
    auto disarm = [&] {
      if (deadline) TimerQueue::Global().Cancel(deadline);
      deadline = 0;
    };

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    boost::system::error_code ec;
    http::read_header(conn->sock, buffer, parser, ec);
    conn->idle = false;
    if (ec) {
      disarm();
      if (ec == http::error::header_limit) {
        WritePlainError(fd, 431, "Request Header Fields Too Large");
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
                 ec != http::error::partial_message && !conn->timed_out) {
        WritePlainError(fd, 400, "Bad Request");
      }
      return;
    }

    auto& h = parser.get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.path = LenientPercentDecode(std::string_view(req.target).substr(0, q));
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    const bool http11 = h.version() >= 11;
    req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : h) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    if (auto host = req.header.Get("Host")) req.host = std::string(*host);
    if (auto cl = parser.content_length()) req.content_length = *cl;
    req.remote_addr = conn->remote;
    bool expect_continue = false;
    if (auto e = req.header.Get("Expect")) expect_continue = EqualFold(*e, "100-continue") && !parser.is_done();

    ConnWriter writer(fd, conn->local, conn->remote, http11, !h.keep_alive() || closing_, closing_);
    ConnBody body(*conn, buffer, parser, writer, expect_continue);
    req.body = &body;

    // Named members rather than a structured binding: lambdas below capture them.
    auto ctx_cancel = WithCancel(base);
    const Context& ctx = ctx_cancel.first;
    const CancelFunc& cancel = ctx_cancel.second;
    std::atomic<bool> client_gone{false};
    req.client_gone = &client_gone;
    // A hang-up is only meaningful once the body has arrived; watch from then on.
    std::uint64_t watch = 0;
    auto watch_if_read = [&] {
      if (!watch && parser.is_done())
        watch = HangupWatcher::Global().Watch(fd, [cancel = cancel, &client_gone] {
          client_gone = true;
          cancel();
        });
    };
    watch_if_read();
    struct WatchingBody final : BodyReader {
      BodyReader& inner;
      std::function<void()> after;
      WatchingBody(BodyReader& i, std::function<void()> a) : inner(i), after(std::move(a)) {}
      Result<std::size_t> Read(char* b, std::size_t n) override {
        auto r = inner.Read(b, n);
        if (r && *r == 0) after();
        return r;
      }
    } watching(body, watch_if_read);
    req.body = &watching;

    handler_(req, writer, ctx);

    HangupWatcher::Global().Unwatch(fd, watch);
    cancel();
    disarm();

    if (!parser.is_done()) {
      // Read past a small unread remainder so the connection can be reused.
      char sink[16 * 1024];
      std::size_t drained = 0;
      while (!parser.is_done() && drained < kMaxDrain) {
        auto n = body.Read(sink, sizeof sink);
        if (!n || *n == 0) break;
        drained += *n;
      }
      if (!parser.is_done()) writer.SetCloseAfter();
    }
    if (writer.Finish() || writer.CloseAfter() || conn->timed_out) return;
  }
}

Error Server::Shutdown(const tools::Context& ctx) {
  closing_ = true;
  if (int fd = listen_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  auto id = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  Error result;
  {
    std::unique_lock lk(mu_);
    for (;;) {
      for (auto& [cid, c] : conns_)
        if (c->idle) c->ShutdownFd(SHUT_RDWR);
      if (conns_.empty()) break;
      if (ctx.Done()) {
        result = ctx.Err();
        break;
      }
      // Connections that turn idle after finishing a request are closed on the
      // next pass.
      cv_.wait_for(lk, std::chrono::milliseconds(10));
    }
  }
  ctx.RemoveOnDone(id);
  return result;
}

}  // namespace tools::web
