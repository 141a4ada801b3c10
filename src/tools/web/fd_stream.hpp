#pragma once
// FdStream, the socket adapter through which a handler's thread reads the
// request body and writes the answer with Beast's parser and serializer.

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "tools/web/server_internal.hpp"

namespace tools::web::detail {

// Blocking reads and writes on a connection's socket for the thread that runs
// its handler (Beast's synchronous stream concepts). The socket stays in the
// event loop's non-blocking mode; waits are poll() calls with the request's
// limits. On the loop's own thread (on_loop) writes never wait: what the
// socket does not take is kept in the session's overflow and written by the
// loop after the handler.
class FdStream {
 public:
  FdStream(Session& s, bool on_loop) : s_(s), on_loop_(on_loop) {}

  bool OnLoop() const { return on_loop_; }

  // Up to n bytes of the file in_fd, from its offset, straight to the socket
  // (sendfile), waiting for room as write_some does; not on the loop's thread.
  // Returns the bytes sent, short only at the file's end (ec stays clear then).
  std::size_t send_file(int in_fd, std::size_t n, beast::error_code& ec);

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
  // Takes what the socket did not into the session's overflow; all of it
  // counts as written.
  std::size_t Keep(const iovec* iov, int count, std::size_t total);

  // False when the deadline passed first.
  bool Wait(short events, std::optional<Clock::time_point> until);

  Session& s_;
  const bool on_loop_;
};

}  // namespace tools::web::detail
