#include "tools/web/server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/percent.hpp"

namespace tools::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Error ErrServerClosed = Error::New("http: Server closed");

namespace {

// Small answer writes are gathered up to this before they go to the socket.
constexpr std::size_t kWriteBuffer = 4096;
// Unread request body the server still reads past so the connection can be
// reused; beyond this the connection is closed instead.
constexpr std::size_t kMaxDrain = 256 * 1024;
constexpr auto kDrainWait = 2s;
// What an idle connection asks of its socket: most heads fit, and 10,000 idle
// connections hold no more than this each.
constexpr std::size_t kIdleRead = 1024;
// Later reads of a head that did not fit.
constexpr std::size_t kHeadRead = 16 * 1024;
// A buffer that grew beyond this for one request is given back once the
// connection is idle again.
constexpr std::size_t kKeepBuffer = 16 * 1024;
// Deadlines and hang-ups are checked this often at the most.
constexpr auto kSweepInterval = 100ms;
constexpr auto kMinSweepInterval = 5ms;
// Workers made at once for requests that find none free; beyond them a new
// worker is made only for a request that waited this long (handlers that
// block, such as streams, still get theirs; short handlers are not spread over
// many threads that then contend for the same locks).
constexpr std::size_t kPromptWorkersPerCore = 2;
constexpr auto kGrowAfter = 10ms;
// A worker with nothing to do for this long ends.
constexpr auto kWorkerIdle = 10s;
// Threads of the event loop.
constexpr int kIoThreads = 2;
// Waits before accepting again after the process ran out of descriptors.
constexpr auto kAcceptRetry = 5ms;
// Buffers gathered into one sendmsg.
constexpr int kMaxIov = 16;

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

std::int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Parser = http::request_parser<http::buffer_body>;

}  // namespace

enum class Phase : int {
  kIdle,     // waiting for the first byte of a request
  kHead,     // head partly arrived
  kHandler,  // queued for or running a handler
  kWriting,  // the loop writes what an inline handler left over, or an error answer
  kLinger,   // answered and closing: reading and dropping what the client still sends
};

struct Session;

struct Server::Impl {
  Impl(const ServerOptions& o, Handler h) : opts(o), handler(std::move(h)) {}

  void Accept();
  void Sweep();
  void ArmSweep();
  void Submit(std::shared_ptr<Session> s);
  // Under pool_mu: makes workers for requests that waited kGrowAfter.
  void Grow();
  void SpawnWorker();
  void WorkerLoop(std::list<std::thread>::iterator self);
  void Remove(Session* s);
  // Shuts down the sockets of connections that wait for a request (all of
  // them when `all`).
  void KickIdle(bool all);
  void Stop();
  // Marks the server closing and closes the listener on its strand. The flag
  // is set under the lock: ListenAndServe tests it and then sleeps, and a
  // notify that falls between the two would be lost.
  void StopListening() {
    {
      std::lock_guard lk(mu);
      closing = true;
    }
    cv.notify_all();
    asio::post(accept_strand, [this] {
      beast::error_code ec;
      acceptor.close(ec);
      accept_retry.cancel();
    });
  }

  const ServerOptions& opts;
  const Handler handler;
  Clock::duration sweep_every = kSweepInterval;

  asio::io_context io{kIoThreads};
  // The acceptor and its retry timer are used from one strand only: the I/O
  // threads would otherwise race between an accept and a close.
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(io)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer sweep_timer{io};
  asio::steady_timer accept_retry{accept_strand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> io_threads;
  tools::Context base;
  std::atomic<bool> closing{false};

  mutable std::mutex mu;
  std::condition_variable cv;
  enum class ListenState { kNotYet, kListening, kFailed } listen_state = ListenState::kNotYet;
  Error accept_error;
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  std::atomic<std::size_t> open{0};

  // Worker pool: grows up to opts.max_handler_threads; sessions beyond wait in
  // the queue (no thread of their own).
  mutable std::mutex pool_mu;
  std::condition_variable pool_cv;
  struct Queued {
    std::shared_ptr<Session> session;
    Clock::time_point since;
  };
  std::deque<Queued> queue;
  asio::steady_timer grow_timer{io};
  bool grow_armed = false;
  std::size_t prompt_workers = 4;
  std::list<std::thread> workers;
  std::vector<std::thread> exited;  // ended for idleness; joined by the next Submit or Stop
  std::size_t idle_workers = 0;
  std::size_t wakeups = 0;  // idle workers already told to take a request
  std::size_t busy = 0;     // workers running a request
  bool pool_stop = false;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(Server::Impl& s, tcp::socket sk) : srv(s), sock(std::move(sk)), fd(sock.native_handle()) {
    buffer.max_size(srv.opts.max_header_bytes + 2 * kHeadRead);
  }

  void StartIdle();
  void Read(std::size_t n);
  void OnBytes();
  void Dispatch();
  void Serve(bool on_loop);
  void Refuse(int status);
  // Closes after the answer without resetting the connection when the client
  // may still be sending (see kLingerIdle); at once otherwise. Any thread.
  void CloseAfterAnswer();
  void Linger();
  void WriteOverflow(bool keep);
  void Close();

  // From other threads (sweeper, shutdown): under mu, so never on a closed fd.
  void Kick(bool timed) {
    std::lock_guard lk(mu);
    if (closed) return;
    if (timed) timed_out = true;
    // Once is enough: shutdown keeps calling this every few milliseconds
    // while the loop closes what it has already woken.
    if (kicked) return;
    kicked = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  bool kicked = false;  // guarded by mu
  void Gone() {
    CancelFunc c;
    {
      std::lock_guard lk(mu);
      if (closed || phase != Phase::kHandler) return;
      client_gone = true;
      c = cancel;
    }
    if (c) c();
  }

  Server::Impl& srv;
  tcp::socket sock;
  const int fd;
  std::string local, remote;
  beast::flat_buffer buffer;
  std::optional<Parser> parser;
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<std::int64_t> deadline{0};  // steady-clock ns; 0: none
  std::optional<Clock::time_point> read_deadline;
  std::atomic<bool> client_gone{false};
  std::atomic<bool> timed_out{false};
  std::mutex mu;  // guards closed and cancel
  bool closed = false;
  CancelFunc cancel;
  std::string overflow;  // answer bytes of an inline handler the socket did not take at once
  std::uint64_t lingered = 0;
  Clock::time_point linger_end;
  std::optional<http::response<http::string_body>> error_answer;
};

namespace {

// Blocking reads and writes on a connection's socket for the thread that runs
// its handler (Beast's synchronous stream concepts). The socket stays in the
// event loop's non-blocking mode; waits are poll() calls with the request's
// limits. On the loop's own thread (on_loop) writes never wait: what the
// socket does not take is kept in the session's overflow and written by the
// loop after the handler.
class FdStream {
 public:
  FdStream(Session& s, bool on_loop) : s_(s), on_loop_(on_loop) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    for (;;) {
      ssize_t n = ::recv(s_.fd, b.data(), b.size(), 0);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (on_loop_ || !Wait(POLLIN, s_.read_deadline)) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    ec = {};
    iovec iov[kMaxIov];
    int count = 0;
    std::size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < kMaxIov;
         ++it) {
      asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      iov[count++] = {const_cast<void*>(b.data()), b.size()};
      total += b.size();
    }
    if (count == 0) return 0;
    if (on_loop_ && !s_.overflow.empty()) return Keep(iov, count, total);
    for (;;) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t n = ::sendmsg(s_.fd, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (on_loop_) return Keep(iov, count, total);
      if (!Wait(POLLOUT, Clock::now() + s_.srv.opts.write_stall_timeout)) {
        s_.timed_out = true;
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::size_t Keep(const iovec* iov, int count, std::size_t total) {
    for (int i = 0; i < count; ++i) s_.overflow.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return total;
  }

  // False when the deadline passed first.
  bool Wait(short events, std::optional<Clock::time_point> until) {
    for (;;) {
      int ms = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
        if (left <= 0) return false;
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      pollfd p{s_.fd, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return true;  // ready, or an error the next call reports
      if (r < 0 && errno != EINTR) return true;
    }
  }

  Session& s_;
  const bool on_loop_;
};

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(FdStream& stream, const Session& s, bool http11, bool close_after, const std::atomic<bool>& closing)
      : stream_(stream), session_(s), http11_(http11), close_after_(close_after), closing_(closing) {}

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
      return data.size();
    }
    if (!buf_.empty()) {
      if (Error e = SendBody(buf_)) return Fail(e);
      buf_.clear();
    }
    if (Error e = SendBody(data)) return Fail(e);
    return data.size();
  }
  Error Flush() override {
    WriteHeaderNow();
    if (err_) return err_;
    Error e = SendBody(buf_);
    buf_.clear();
    return e;
  }
  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  // Ends the answer: the whole answer with its length when nothing was sent
  // yet, else what is buffered and the end of the body.
  Error Finish() {
    WriteHeaderNow();
    if (err_) return err_;
    if (!sr_) {
      if (Error e = Commit(buf_.size())) return e;
      return Send(buf_.empty() ? nullptr : buf_.data(), buf_.size(), false);
    }
    if (!buf_.empty()) {
      if (Error e = SendBody(buf_)) return e;
      buf_.clear();
    }
    if (Error e = Send(nullptr, 0, false)) return e;
    if (declared_ && *declared_ != static_cast<std::uint64_t>(size_)) close_after_ = true;
    return {};
  }
  bool CloseAfter() const { return close_after_; }
  void SetCloseAfter() { close_after_ = true; }

  // The interim answer to "Expect: 100-continue".
  Error SendContinue() {
    http::response<http::empty_body> cont{http::status::continue_, 11};
    beast::error_code ec;
    http::write(stream_, cont, ec);
    return ec ? WriteFailed(ec) : Error();
  }

 private:
  Error SendBody(std::string_view data) {
    if (!sr_)
      if (Error e = Commit(std::nullopt)) return e;
    return Send(data.data(), data.size(), true);
  }

  Error Send(const char* data, std::size_t n, bool more) {
    if (err_) return err_;
    // No bytes is no buffer: an empty chunk would end a chunked body.
    res_.body().data = n == 0 ? nullptr : const_cast<char*>(data);
    res_.body().size = n;
    res_.body().more = more;
    beast::error_code ec;
    http::write(stream_, *sr_, ec);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return WriteFailed(ec);
    return {};
  }

  Error WriteFailed(const beast::error_code& ec) {
    close_after_ = true;
    if (ec == asio::error::timed_out)
      err_ = Error::New("write tcp " + session_.local + "->" + session_.remote + ": i/o timeout");
    else
      err_ = Error::New("write tcp " + session_.local + "->" + session_.remote + ": write: " +
                        LowerFirst(ec.message()));
    return err_;
  }

  // Builds the head from the handler's fields. The server alone frames the
  // body and chooses keep-alive; fields that could split the head are refused.
  Error Commit(std::optional<std::size_t> known_length) {
    if (closing_) close_after_ = true;  // no keep-alive once shutdown began
    res_.version(http11_ ? 11 : 10);
    for (const auto& [k, v] : header_.All()) {
      if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
        // Nothing of the handler's answer goes out; the client gets a bare 500.
        close_after_ = true;
        res_ = {};
        res_.version(http11_ ? 11 : 10);
        res_.result(http::status::internal_server_error);
        res_.set(http::field::date, DateHeader());
        res_.content_length(0);
        res_.keep_alive(false);
        sr_.emplace(res_);
        (void)Send(nullptr, 0, false);
        err_ = Error::New("http: invalid header field " + std::string(ValidHeaderName(k) ? "value for " : "name ") +
                          "\"" + (ValidHeaderName(k) ? k : std::string("?")) + "\"");
        return err_;
      }
    }
    int status = status_;
    if (status < 100 || status > 999) status = 500;
    res_.result(static_cast<unsigned>(status));
    const bool body_ok = BodyAllowedForStatus(status);
    for (const auto& [k, v] : header_.All()) {
      if (EqualFold(k, "Content-Length")) {
        std::uint64_t n = 0;
        auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (e == std::errc() && p == v.data() + v.size() && !v.empty()) declared_ = n;
        continue;
      }
      if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
      res_.insert(k, v);
    }
    if (body_ok && known_length.value_or(1) > 0 && !buf_.empty() && !header_.Has("Content-Type"))
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
    if (!header_.Has("Date")) res_.set(http::field::date, DateHeader());
    if (!body_ok) {
      declared_.reset();
    } else if (declared_) {
      res_.content_length(*declared_);
    } else if (known_length) {
      res_.content_length(*known_length);
    } else if (http11_) {
      res_.chunked(true);
    } else {
      close_after_ = true;  // body delimited by closing the connection
    }
    res_.keep_alive(!close_after_);
    sr_.emplace(res_);
    return {};
  }

  FdStream& stream_;
  const Session& session_;
  const bool http11_;
  bool close_after_;
  const std::atomic<bool>& closing_;
  Headers header_;
  int status_ = 200;
  std::int64_t size_ = -1;
  std::string buf_;
  std::optional<std::uint64_t> declared_;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
  Error err_;
};

class ConnBody final : public BodyReader {
 public:
  static constexpr std::size_t kBodyReadRoom = 64 << 10;

  ConnBody(Session& s, FdStream& stream, ConnWriter& writer, bool expect_continue)
      : s_(s), stream_(stream), writer_(writer), expect_continue_(expect_continue) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    Parser& parser = *s_.parser;
    while (!parser.is_done()) {
      if (expect_continue_) {
        expect_continue_ = false;
        if (Error e = writer_.SendContinue()) return Fail(e);
      }
      parser.get().body().data = buf;
      parser.get().body().size = n;
      parser.get().body().more = true;
      // Beast sizes each socket read by the buffer's free room (512 bytes at
      // least): without room reserved a large body arrives in 512-byte reads.
      if (s_.buffer.capacity() < kBodyReadRoom) s_.buffer.reserve(kBodyReadRoom);
      beast::error_code ec;
      http::read_some(stream_, s_.buffer, parser, ec);
      const std::size_t got = n - parser.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        if (ec == asio::error::timed_out || s_.timed_out)
          return Fail(Error::New("read tcp " + s_.local + "->" + s_.remote + ": i/o timeout"));
        if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
          return Fail(Error::New("unexpected EOF"));
        return Fail(Error::New(ec.message()));
      }
      if (got > 0) return got;
    }
    return std::size_t{0};
  }
  bool ContinuePending() const { return expect_continue_; }

 private:
  Session& s_;
  FdStream& stream_;
  ConnWriter& writer_;
  bool expect_continue_;
};

// Reads and drops a small unread remainder of a body so the connection can
// be reused.
void Drain(BodyReader& body, const Parser& parser) {
  char sink[16 * 1024];
  std::size_t drained = 0;
  while (!parser.is_done() && drained < kMaxDrain) {
    auto n = body.Read(sink, sizeof sink);
    if (!n || *n == 0) break;
    drained += *n;
  }
}

}  // namespace

void Session::StartIdle() {
  if (srv.closing) return Close();
  parser.reset();
  phase = Phase::kIdle;
  read_deadline.reset();
  if (srv.opts.read_timeout.count() > 0) read_deadline = Clock::now() + srv.opts.read_timeout;
  deadline = read_deadline ? ToNs(*read_deadline) : 0;
  if (buffer.size() > 0) {
    // Pipelined: the next head is here already. Through the loop, so that a
    // long run of them does not nest calls.
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->OnBytes(); });
    return;
  }
  if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
  Read(kIdleRead);
}

void Session::Read(std::size_t n) {
  asio::mutable_buffer mb;
  try {
    mb = buffer.prepare(n);
  } catch (const std::length_error&) {
    return Refuse(431);
  }
  sock.async_read_some(mb, [self = shared_from_this()](beast::error_code ec, std::size_t got) {
    self->buffer.commit(got);
    if (ec) return self->Close();
    self->OnBytes();
  });
}

void Session::OnBytes() {
  if (phase == Phase::kIdle) {
    phase = Phase::kHead;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv.opts.max_header_bytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    auto until = Clock::now() + srv.opts.head_timeout;
    if (read_deadline && *read_deadline < until) until = *read_deadline;
    deadline = ToNs(until);
  }
  beast::error_code ec;
  std::size_t used = parser->put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) return Read(kHeadRead);
  if (ec == http::error::header_limit) return Refuse(431);
  if (ec) return Refuse(400);
  if (!parser->is_header_done()) return Read(kHeadRead);
  Dispatch();
}

void Session::Dispatch() {
  // The handler's own reads and writes keep their limits from here on.
  deadline = 0;
  client_gone = false;
  phase = Phase::kHandler;
  bool on_loop = false;
  if (srv.opts.run_inline && parser->is_done()) {
    auto target = parser->get().target();
    on_loop = srv.opts.run_inline(parser->get().method_string(), target.substr(0, target.find('?')));
  }
  if (on_loop) return Serve(true);
  srv.Submit(shared_from_this());
}

void Session::Serve(bool on_loop) {
  auto& h = parser->get();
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
  if (auto cl = parser->content_length()) req.content_length = *cl;
  req.remote_addr = remote;
  bool expect_continue = false;
  if (auto e = req.header.Get("Expect")) expect_continue = EqualFold(*e, "100-continue") && !parser->is_done();

  FdStream stream(*this, on_loop);
  ConnWriter writer(stream, *this, http11, !h.keep_alive() || srv.closing, srv.closing);
  ConnBody body(*this, stream, writer, expect_continue);
  req.body = &body;
  req.client_gone = &client_gone;

  auto [ctx, cancel_request] = WithCancel(srv.base);
  {
    std::lock_guard lk(mu);
    cancel = cancel_request;
  }
  if (client_gone) cancel_request();  // hung up while the request waited for a worker
  bool broken = false;
  try {
    srv.handler(req, writer, ctx);
  } catch (...) {
    // Whatever was sent cannot be completed; the connection ends.
    broken = true;
  }
  {
    std::lock_guard lk(mu);
    cancel = nullptr;
  }
  cancel_request();

  // An unread body longer than the server reads past ends the connection
  // (said in the answer when its head is still to go).
  if (!parser->is_done()) {
    auto left = parser->content_length_remaining();
    // A client waiting for "100 Continue" would get it after the answer.
    if (on_loop || !left || *left > kMaxDrain || body.ContinuePending()) writer.SetCloseAfter();
  }
  bool keep = !broken && !writer.Finish() && !writer.CloseAfter() && !timed_out && !srv.closing;
  if (keep && !parser->is_done()) {
    // The answer is out; the rest of the body gets a short while to arrive.
    const auto until = Clock::now() + kDrainWait;
    if (!read_deadline || until < *read_deadline) read_deadline = until;
    Drain(body, *parser);
    keep = parser->is_done();
  }
  if (on_loop) {
    if (!overflow.empty()) return WriteOverflow(keep);
    if (!keep) return broken ? Close() : CloseAfterAnswer();
    return StartIdle();
  }
  if (!keep) return broken ? Close() : CloseAfterAnswer();
  // The worker starts the wait for the next request itself: the read is
  // queued with the loop's reactor without waking a loop thread.
  StartIdle();
}

// Writes what an inline handler's answer left over, then goes on with the
// connection (or closes it when it was not to be kept).
void Session::WriteOverflow(bool keep) {
  phase = Phase::kWriting;
  deadline = ToNs(Clock::now() + srv.opts.write_stall_timeout);
  asio::async_write(sock, asio::buffer(overflow), [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
    self->overflow.clear();
    self->overflow.shrink_to_fit();
    if (ec || self->timed_out || self->srv.closing) return self->Close();
    if (!keep) return self->CloseAfterAnswer();
    self->StartIdle();
  });
}

void Session::Refuse(int status) {
  phase = Phase::kWriting;
  deadline = ToNs(Clock::now() + srv.opts.write_stall_timeout);
  auto& r = error_answer.emplace(static_cast<http::status>(status), 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set(http::field::date, DateHeader());
  r.keep_alive(false);
  r.body() = std::to_string(status) + " " + std::string(StatusText(status));
  r.prepare_payload();
  http::async_write(sock, r, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->parser.reset();  // the request is unreadable: whatever follows is dropped
    self->CloseAfterAnswer();
  });
}

void Session::CloseAfterAnswer() {
  int unread = 0;
  const bool body_left = parser && !parser->is_done();
  if (srv.closing || timed_out ||
      (!body_left && buffer.size() == 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)) {
    return Close();  // nothing is coming, or nothing may wait for it
  }
  phase = Phase::kLinger;
  ::shutdown(fd, SHUT_WR);  // the answer is complete: the client sees its end
  const auto now = Clock::now();
  linger_end = now + srv.opts.linger_total;
  deadline = ToNs(std::min(now + srv.opts.linger_idle, linger_end));
  buffer.clear();
  buffer.shrink_to_fit();
  Linger();
}

void Session::Linger() {
  sock.async_read_some(buffer.prepare(std::min<std::size_t>(kHeadRead, buffer.max_size())),
                       [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                         self->lingered += got;
                         // The client closed (or reset), or had its share.
                         if (ec || self->lingered > kMaxLingerBytes) return self->Close();
                         self->deadline =
                             ToNs(std::min(Clock::now() + self->srv.opts.linger_idle, self->linger_end));
                         self->Linger();
                       });
}

void Session::Close() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    beast::error_code ec;
    sock.close(ec);
  }
  srv.Remove(this);
}

void Server::Impl::Remove(Session* s) {
  std::shared_ptr<Session> last;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s);
    if (it == sessions.end()) return;
    last = std::move(it->second);
    sessions.erase(it);
    open = sessions.size();
  }
  cv.notify_all();
}

void Server::Impl::Accept() {
  acceptor.async_accept(io.get_executor(), [this](beast::error_code ec, tcp::socket sock) {
    if (closing || !acceptor.is_open()) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_memory) {
        accept_retry.expires_after(kAcceptRetry);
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
    s->remote = EndpointText(s->sock.remote_endpoint(ignored));
    {
      std::lock_guard lk(mu);
      sessions.emplace(s.get(), s);
      open = sessions.size();
    }
    s->StartIdle();
  });
}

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
  if (::poll(fds.data(), fds.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) running[i]->Gone();
}

void Server::Impl::Submit(std::shared_ptr<Session> s) {
  std::vector<std::thread> done;
  std::unique_lock lk(pool_mu);
  done.swap(exited);
  queue.push_back({std::move(s), Clock::now()});
  bool wake = false;
  if (idle_workers > wakeups) {
    ++wakeups;
    wake = true;
  } else if (queue.size() > workers.size() - busy && !pool_stop) {
    // No worker will come back for it (one between two requests takes the
    // next from the queue).
    if (workers.size() < std::min(prompt_workers, opts.max_handler_threads)) {
      SpawnWorker();
    } else if (!grow_armed && workers.size() < opts.max_handler_threads) {
      grow_armed = true;
      grow_timer.expires_after(kGrowAfter);
      grow_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        std::lock_guard lk(pool_mu);
        grow_armed = false;
        Grow();
      });
    }
  }
  lk.unlock();
  if (wake) pool_cv.notify_one();
  for (auto& t : done) t.join();
}

void Server::Impl::SpawnWorker() {
  auto it = workers.emplace(workers.end());
  *it = std::thread([this, it] { WorkerLoop(it); });
}

void Server::Impl::Grow() {
  if (pool_stop || queue.empty()) return;
  const auto now = Clock::now();
  std::size_t waited = 0;
  for (const auto& q : queue) waited += now - q.since >= kGrowAfter;
  const std::size_t coming = workers.size() - busy;
  for (std::size_t n = waited > coming ? waited - coming : 0; n > 0 && workers.size() < opts.max_handler_threads; --n)
    SpawnWorker();
  if (workers.size() < opts.max_handler_threads && !grow_armed) {
    grow_armed = true;
    grow_timer.expires_after(kGrowAfter);
    grow_timer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      std::lock_guard lk(pool_mu);
      grow_armed = false;
      Grow();
    });
  }
}

void Server::Impl::WorkerLoop(std::list<std::thread>::iterator self) {
  std::unique_lock lk(pool_mu);
  for (;;) {
    bool idle_too_long = false;
    while (queue.empty() && !pool_stop && !idle_too_long) {
      ++idle_workers;
      idle_too_long = pool_cv.wait_for(lk, kWorkerIdle) == std::cv_status::timeout;
      --idle_workers;
      if (wakeups > 0) --wakeups;
    }
    if (queue.empty()) {
      if (!pool_stop) {
        exited.push_back(std::move(*self));
        workers.erase(self);
      }
      return;
    }
    auto s = std::move(queue.front().session);
    queue.pop_front();
    ++busy;
    lk.unlock();
    s->Serve(false);
    s.reset();
    lk.lock();
    --busy;
  }
}

void Server::Impl::KickIdle(bool all) {
  std::lock_guard lk(mu);
  for (auto& [p, s] : sessions) {
    const Phase ph = s->phase.load();
    if (all || ph == Phase::kIdle || ph == Phase::kHead || ph == Phase::kLinger) s->Kick(false);
  }
}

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
  auto every = std::min<Clock::duration>({kSweepInterval, options_.head_timeout / 4, options_.write_stall_timeout / 4});
  if (options_.read_timeout.count() > 0) every = std::min<Clock::duration>(every, options_.read_timeout / 4);
  impl_->sweep_every = std::max<Clock::duration>(every, kMinSweepInterval);
  impl_->prompt_workers = kPromptWorkersPerCore * std::max(1u, std::thread::hardware_concurrency());
}

Server::~Server() { impl_->Stop(); }

std::string Server::Addr() const { return options_.host + ":" + std::to_string(options_.port); }

std::size_t Server::OpenConnections() const { return impl_->open.load(); }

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
  bound_port_ = s.acceptor.local_endpoint().port();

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
