#pragma once
// Private to the HTTP server; not part of the interface. What its pieces share:
// the tuning constants, the state of one connection (Session) and of the server
// (Server::Impl). The pieces: fd_stream.hpp (blocking socket I/O for handlers),
// conn_writer (the answer), conn_body (the request body), session.cpp (one
// connection from its first byte to its close), worker_pool.cpp (the threads
// that run handlers) and server.cpp (listening, accepting, deadlines, shutdown).

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <list>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tools/web/server.hpp"

namespace tools::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace detail {

// Small answer writes are gathered up to this before they go to the socket.
inline constexpr std::size_t kWriteBuffer = 4096;
// Unread request body the server still reads past so the connection can be
// reused; beyond this the connection is closed instead.
inline constexpr std::size_t kMaxDrain = 256 * 1024;
inline constexpr auto kDrainWait = 2s;
// What an idle connection asks of its socket: most heads fit, and 10,000 idle
// connections hold no more than this each.
inline constexpr std::size_t kIdleRead = 1024;
// Later reads of a head that did not fit.
inline constexpr std::size_t kHeadRead = 16 * 1024;
// A buffer that grew beyond this for one request is given back once the
// connection is idle again.
inline constexpr std::size_t kKeepBuffer = 16 * 1024;
// Deadlines and hang-ups are checked this often at the most.
inline constexpr auto kSweepInterval = 100ms;
inline constexpr auto kMinSweepInterval = 5ms;
// Workers made at once for requests that find none free; beyond them a new
// worker is made only for a request that waited this long (handlers that
// block, such as streams, still get theirs; short handlers are not spread over
// many threads that then contend for the same locks).
inline constexpr std::size_t kPromptWorkersPerCore = 2;
inline constexpr auto kGrowAfter = 10ms;
// A worker with nothing to do for this long ends.
inline constexpr auto kWorkerIdle = 10s;
// Threads of the event loop.
inline constexpr int kIoThreads = 2;
// Waits before accepting again after the process ran out of descriptors.
inline constexpr auto kAcceptRetry = 5ms;
// Buffers gathered into one sendmsg.
inline constexpr int kMaxIov = 16;

// The text with its first letter in lower case: system messages start with a
// capital, the server's error texts do not.
std::string LowerFirst(std::string s);

// RFC 7231 date, recomputed once a second per thread.
const std::string& DateHeader();

// The steady-clock nanosecond count that Session::deadline holds.
inline std::int64_t ToNs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

using Parser = http::request_parser<http::buffer_body>;

}  // namespace detail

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
  // Under pool_mu: Grow runs again after kGrowAfter.
  void ArmGrow();
  void SpawnWorker();
  void WorkerLoop(std::list<std::thread>::iterator self);
  void Remove(Session* s);
  // Counts s among its peer's lingering connections (until Remove) and resets
  // the peer's oldest one past kMaxLingeringPerPeer. Any thread.
  void AddLingering(Session& s);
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
  Clock::duration sweep_every = detail::kSweepInterval;
  // Without a byte for this long a lingering connection ends.
  Clock::duration linger_idle = kLingerIdle;

  asio::io_context io{detail::kIoThreads};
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
  // Lingering connections by peer address, oldest first (a few each).
  std::unordered_map<std::string, std::deque<Session*>> lingering;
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
    buffer.max_size(srv.opts.max_header_bytes + 2 * detail::kHeadRead);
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
  std::string peer;             // the remote address without its port
  bool linger_counted = false;  // in srv.lingering; guarded by srv.mu
  beast::flat_buffer buffer;
  std::optional<detail::Parser> parser;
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

}  // namespace tools::web
