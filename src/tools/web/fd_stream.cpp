// The parts of FdStream that are not templates: keeping what the event loop's
// socket did not take, and waiting for the socket within a deadline.
#include "tools/web/fd_stream.hpp"

#include <sys/sendfile.h>

namespace tools::web::detail {

std::size_t FdStream::Keep(const iovec* iov, int count, std::size_t total) {
  for (int i = 0; i < count; ++i) s_.overflow.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return total;
}

std::size_t FdStream::send_file(int in_fd, std::size_t n, beast::error_code& ec) {
  ec = {};
  std::size_t sent = 0;
  while (sent < n) {
    const ssize_t put = ::sendfile(s_.fd, in_fd, nullptr, n - sent);
    if (put > 0) {
      sent += static_cast<std::size_t>(put);
      continue;
    }
    if (put == 0) break;  // the file ended
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec.assign(errno, boost::system::system_category());
      break;
    }
    if (!Wait(POLLOUT, Clock::now() + s_.srv.opts.write_stall_timeout)) {
      s_.timed_out = true;
      ec = asio::error::timed_out;
      break;
    }
  }
  return sent;
}

bool FdStream::Wait(short events, std::optional<Clock::time_point> until) {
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

}  // namespace tools::web::detail
