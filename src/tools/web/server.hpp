#pragma once
// HTTP/1.1 server: one thread per connection, keep-alive, streamed request bodies
// and chunked streamed answers. Each request gets a context derived from the
// base context given to ListenAndServe; it is cancelled when the client hangs
// up, when the request has been answered, or when the base context ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "tools/context.hpp"
#include "tools/web/http.hpp"

namespace tools::web {

// Returned by ListenAndServe after Shutdown: "http: Server closed".
extern const Error ErrServerClosed;

struct ServerOptions {
  std::string host = "127.0.0.1";  // empty: every interface
  std::uint16_t port = 0;          // 0: any free port (see BoundPort)
  // Limit for reading one whole request (header and body), counted from the
  // moment the server starts waiting for it, so it also bounds the idle wait on
  // a kept-alive connection. Zero: no limit.
  std::chrono::seconds read_timeout{0};
  std::size_t max_header_bytes = 1 << 20;
};

class Server {
 public:
  using Handler = std::function<void(Request&, ResponseWriter&, const tools::Context&)>;

  Server(ServerOptions options, Handler handler);
  // Closes every connection and waits for their threads. Destroy only after
  // ListenAndServe has returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "host:port" as configured.
  std::string Addr() const;
  // Serves until Shutdown (then ErrServerClosed) or a listen/accept failure
  // (for example "listen tcp 127.0.0.1:6060: bind: address already in use").
  // Always returns an error.
  Error ListenAndServe(const tools::Context& base);
  // Stops listening, closes idle connections and waits for active ones until
  // they finish or ctx ends (then returns ctx's error). Thread-safe.
  Error Shutdown(const tools::Context& ctx);

  // Blocks until the listener is open (true) or ListenAndServe failed or ctx
  // ended (false); for tests and start-up measurements.
  bool WaitListening(const tools::Context& ctx);
  std::uint16_t BoundPort() const { return bound_port_.load(); }

 // One accepted connection (internal).
  struct Conn;

 private:
  void ServeConn(std::shared_ptr<Conn> conn, const tools::Context& base);

  // Outlives every socket made with it.
  boost::asio::io_context io_;
  const ServerOptions options_;
  const Handler handler_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  enum class ListenState { kNotYet, kListening, kFailed } listen_state_ = ListenState::kNotYet;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns_;
  std::uint64_t next_conn_ = 1;
};

}  // namespace tools::web
