#pragma once
// HTTP/1.1 server on an event loop. Connections wait in the loop (a few I/O
// threads) while they are idle or while a request head is still arriving; a
// request runs on a worker thread only once its head is complete, so handlers
// may block (read the body, stream an answer, wait on other work). Workers are
// made as needed up to a bound; requests beyond it wait in the loop. Handlers
// that are known never to block (see ServerOptions::run_inline) run on the I/O
// thread itself and keep answering while every worker is busy.
//
// Each request gets a context derived from the base context given to
// ListenAndServe; it is cancelled when the client hangs up (noticed whether or
// not the body has been read), when the request has been answered, or when the
// base context ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tools/concurrency/context.hpp"
#include "tools/web/http.hpp"

namespace tools::web {

// Returned by ListenAndServe after Shutdown: "http: Server closed".
extern const Error ErrServerClosed;

// Open connections beyond this are closed as soon as they are accepted.
inline constexpr std::size_t kMaxConnections = 10'000;
// Threads running handlers at most; requests beyond wait in the loop.
inline constexpr std::size_t kMaxHandlerThreads = 1024;
// A request head must be complete this long after its first byte arrived.
inline constexpr std::chrono::milliseconds kHeadTimeout = std::chrono::seconds(30);
// A client that takes no answer bytes for this long is dropped.
inline constexpr std::chrono::milliseconds kWriteStallTimeout = std::chrono::seconds(60);
// A connection closed with request bytes still coming (an answer sent before
// the body was read, a client that keeps sending) is not closed at once, which
// would reset it and could destroy the answer before the client read it: the
// server sends the answer, shuts down its side, and reads and drops what the
// client still sends until the client closes, for at most kLingerTotal, at most
// kLingerIdle (or ServerOptions::read_timeout, when shorter) without a byte,
// and at most kMaxLingerBytes. Only the event loop waits meanwhile (one
// descriptor, no thread), but the connection keeps its slot (see
// kMaxConnections).
inline constexpr std::chrono::milliseconds kLingerIdle = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kLingerTotal = std::chrono::seconds(30);
inline constexpr std::uint64_t kMaxLingerBytes = std::uint64_t{1} << 30;
// Lingering connections one peer address (whatever its ports) holds at most;
// past it the peer's oldest lingering connection is reset. The oldest is the
// one whose client has had the longest to read its answer, while the newest
// answer was only just sent: resetting that one could destroy it unread.
// Leaves room for the clients behind one proxy or NAT address.
inline constexpr std::size_t kMaxLingeringPerPeer = 16;

struct ServerOptions {
  std::string host = "127.0.0.1";  // empty: every interface
  std::uint16_t port = 0;          // 0: any free port (see BoundPort)
  // Limit for reading one whole request (header and body), counted from the
  // moment the server starts waiting for it, so it also bounds the idle wait on
  // a kept-alive connection, and the wait for a byte while lingering when it
  // is shorter than linger_idle. Zero: no limit.
  std::chrono::seconds read_timeout{0};
  std::size_t max_header_bytes = 1 << 20;

  // Production values are the constants above; tests shorten them.
  std::chrono::milliseconds head_timeout = kHeadTimeout;
  std::chrono::milliseconds write_stall_timeout = kWriteStallTimeout;
  std::chrono::milliseconds linger_idle = kLingerIdle;
  std::chrono::milliseconds linger_total = kLingerTotal;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_handler_threads = kMaxHandlerThreads;

  // Requests for which this answers true are served on the I/O thread instead
  // of a worker, provided their body (if any) has already arrived. Only for
  // handlers that never block and answer a few kilobytes at most (health,
  // metrics). Called on the I/O thread.
  std::function<bool(std::string_view method, std::string_view path)> run_inline = nullptr;
};

class Server {
 public:
  using Handler = std::function<void(Request&, ResponseWriter&, const tools::Context&)>;

  Server(ServerOptions options, Handler handler);
  // Closes every connection, waits for running handlers and joins every thread.
  // Destroy only after ListenAndServe has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as configured.
  std::string Addr() const;
  // Serves until Shutdown (then ErrServerClosed) or a listen/accept failure
  // (for example "listen tcp 127.0.0.1:6060: bind: address already in use").
  // Always returns an error. Call at most once.
  Error ListenAndServe(const tools::Context& base);
  // Stops listening, closes idle connections and waits for active ones until
  // they finish or ctx ends (then returns ctx's error). Thread-safe.
  Error Shutdown(const tools::Context& ctx);

  // Blocks until the listener is open (true) or ListenAndServe failed or ctx
  // ended (false); for tests and start-up measurements.
  bool WaitListening(const tools::Context& ctx);
  std::uint16_t BoundPort() const { return bound_port_.load(); }

  // Open connections, handler threads (busy or idle), and those of them
  // running a request now (for tests and metrics).
  std::size_t OpenConnections() const;
  std::size_t HandlerThreads() const;
  std::size_t BusyHandlerThreads() const;
  // Blocks until exactly n connections are open (true) or ctx ends (false);
  // for tests, which would otherwise poll OpenConnections. Thread-safe.
  bool WaitOpenConnections(const tools::Context& ctx, std::size_t n) const;

  struct Impl;

 private:
  const ServerOptions options_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace tools::web
