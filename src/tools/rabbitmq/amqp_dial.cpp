/*
 * Opens a broker connection in stages: the URL is parsed, a TCP socket is connected under a
 * deadline, the socket is handed to librabbitmq for the login, and only then does the owner thread
 * start and the watchdog get armed. Until that last stage the calling thread alone uses the
 * connection state, so its fields are set without locks. Each failure returns an error after
 * releasing what was opened so far, and who closes the socket depends on whether the library has
 * already been given it.
 */
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/text/format.hpp"
#include "tools/rabbitmq/amqp_impl.hpp"

namespace tools::rabbitmq::amqp {

namespace {

// Connects a TCP socket to host:port, giving up when ctx ends or the timeout passes.
Result<int> ConnectTCP(const Context& ctx, const std::string& host, int port, std::chrono::seconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0)
    return Fail(Error::New(Sprintf("dial tcp %s: %s", host, gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  // One deadline covers the whole address list: with a timeout of 10 s, a first address that uses
  // up 4 s leaves 6 s for the rest.
  const auto deadline = Clock::now() + timeout;
  Error last = Error::New("dial tcp: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error::New(Sprintf("dial tcp: socket: %s", std::strerror(errno)));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A non-blocking connect normally reports EINPROGRESS; its real outcome is collected by the
    // loop below.
    if (rc != 0 && errno == EINPROGRESS) {
      // Wait in slices so that an ended context is noticed promptly.
      for (;;) {
        if (ctx.Done()) {
          ::close(fd);
          return Fail(ctx.Err());
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // A remainder under one millisecond truncates to 0 and counts as expired. Setting errno
        // lets the shared error message after the loop report the timeout like any other connect
        // failure.
        if (left <= 0) {
          errno = ETIMEDOUT;
          rc = -1;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        // With 250 ms left the waits are at most 100, 100 and 50 ms. A wait that expires or is
        // interrupted goes round again and rechecks the context and the deadline.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
        if (n > 0) {
          // A socket also becomes writable when its connect fails, so SO_ERROR decides between
          // success and failure.
          int soerr = 0;
          socklen_t len = sizeof soerr;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          errno = soerr;
          rc = soerr == 0 ? 0 : -1;
          break;
        }
      }
    }
    if (rc == 0) {
      // librabbitmq expects a non-blocking socket and polls by itself.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = Error::New(Sprintf("dial tcp %s:%d: %s", host, port, std::strerror(errno)));
    ::close(fd);
  }
  // Only the failure of the last address tried is reported.
  return Fail(last);
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An empty string means the local address could not be read; Dial carries on regardless.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return Sprintf("%s:%d", host, port);
  }
  // Any family other than AF_INET is read as IPv6. The brackets keep the colons of the address
  // apart from the one before the port.
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return Sprintf("[%s]:%d", host, port);
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url,
                                                     DialOptions options) {
  auto uri = ParseURI(url);
  if (!uri) return Fail(uri.error());
  auto fd = ConnectTCP(ctx, uri->Host, uri->Port, options.ConnectTimeout);
  if (!fd) return Fail(fd.error());

  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->watchdog->fd = *fd;
  // A call stuck for twice the heartbeat means a peer that vanished.
  impl->watchdog->limit = 2 * std::chrono::duration_cast<std::chrono::nanoseconds>(options.Heartbeat);
  impl->watchdog->time = options.Time ? options.Time : &RealTimeSource();
  impl->state = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(impl->state);
  // The library does not hold the descriptor yet, so destroying the state would not close it; it
  // is closed by hand here.
  if (!sock) {
    ::close(*fd);
    amqp_destroy_connection(impl->state);
    return Fail(Error::New("out of memory"));
  }
  // From here on the library owns the descriptor, and destroying the connection state closes it.
  amqp_tcp_socket_set_sockfd(sock, *fd);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  timeval rpc{static_cast<time_t>(options.RPCTimeout.count()), 0};
  timeval handshake{static_cast<time_t>(options.ConnectTimeout.count()), 0};
  amqp_set_rpc_timeout(impl->state, &rpc);
  amqp_set_handshake_timeout(impl->state, &handshake);

  // The handshake blocks; an ended context shuts the socket down under it.
  const int raw_fd = *fd;
  amqp_rpc_reply_t r;
  {
    // If the context has already ended, the callback runs at once and the login fails on the dead
    // socket. Leaving this block waits for a callback in progress, so the shutdown cannot hit a
    // descriptor number that was closed and reused.
    std::stop_callback shut(ctx.Token(), [raw_fd] { ::shutdown(raw_fd, SHUT_RDWR); });
    r = amqp_login(impl->state, uri->Vhost.c_str(), 0, 131072, static_cast<int>(options.Heartbeat.count()),
                   AMQP_SASL_METHOD_PLAIN, uri->User.c_str(), uri->Password.c_str());
  }
  Error err;
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
    err = StatusError(r.library_error);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    // The decoded method lives in memory owned by the connection state, so it is read before that
    // state is destroyed below.
    auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
    err = BrokerException(m->reply_code, m->reply_text);
  } else if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    err = Error::New("broker refused the connection");
  }
  // A login that succeeded just as the context ended is still abandoned, because its socket may
  // have been shut down. An error from the login itself takes precedence.
  if (!err && ctx.Done()) err = ctx.Err();
  if (err) {
    amqp_destroy_connection(impl->state);  // closes the socket
    ::close(impl->wake_fd);
    return Fail(err);
  }
  impl->channel_max = static_cast<std::uint16_t>(amqp_get_channel_max(impl->state));
  // In the AMQP negotiation 0 means no limit, so a concrete ceiling replaces it.
  if (impl->channel_max == 0) impl->channel_max = 2047;
  impl->frame_max = static_cast<std::uint32_t>(amqp_get_frame_max(impl->state));
  impl->local_addr = LocalAddress(*fd);

  std::shared_ptr<Connection> c(new Connection(std::move(impl)));
  Impl* i = c->impl_.get();
  // The thread gets a plain pointer, so it does not keep the Connection alive by itself.
  i->owner = std::thread([i] { i->Run(); });
  Watchdog::Arm(i->watchdog);
  return c;
}

}  // namespace tools::rabbitmq::amqp
