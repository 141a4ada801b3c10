// The parts of FdStream that are not templates: keeping what the event loop's
// socket did not take, and waiting for the socket within a deadline.
#include "tools/web/fd_stream.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>

namespace tools::web::detail {
namespace {

// sendfile has no MSG_NOSIGNAL: writing to a connection its peer has reset
// raises SIGPIPE, whose default action ends the process. While an object of
// this class lives, SIGPIPE is held back on the calling thread; one raised
// meanwhile is taken before the thread's mask is restored (the call itself
// reports EPIPE).
class HoldSigpipe {
 public:
  HoldSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~HoldSigpipe() {
    if (!already_pending_) {
      const timespec now{};
      while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  HoldSigpipe(const HoldSigpipe&) = delete;
  HoldSigpipe& operator=(const HoldSigpipe&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool already_pending_ = false;  // not ours to take
};

}  // namespace

std::size_t FdStream::Keep(const iovec* iov, int count, std::size_t total) {
  for (int i = 0; i < count; ++i) s_.overflow.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return total;
}

std::size_t FdStream::send_file(int in_fd, std::size_t n, beast::error_code& ec) {
  ec = {};
  const HoldSigpipe hold;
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
