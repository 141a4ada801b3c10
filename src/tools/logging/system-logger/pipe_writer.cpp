/*
 * Carries text through a pipe to a thread that cuts it into lines for a callback. PipeWriter owns
 * the writing end and the thread; the thread owns the reading end, the callbacks and a
 * LineSplitter, which keeps an unfinished line between reads. Closing the writing end is what ends
 * the thread.
 */
#include "tools/logging/system-logger/pipe_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

namespace tools::logging {
namespace {

tools::Error ErrnoError(std::string_view what) {
  // Saved first, because building the string may change errno.
  const int e = errno;
  return tools::Error::New(std::string(what) + ": " +
                           std::error_code(e, std::generic_category()).message());
}

}  // namespace

PipeWriter::PipeWriter(int fd, tools::Error broken) : fd_(fd), broken_(std::move(broken)) {}

PipeWriter::PipeWriter(int fd, std::thread reader) : fd_(fd), reader_(std::move(reader)) {}

PipeWriter::~PipeWriter() {
  Close();
}

tools::Error PipeWriter::Write(std::string_view text) {
  if (fd_ < 0) return broken_ ? broken_ : tools::Error::New("write on closed pipe");
  return WriteAll(fd_, text);
}

// May be repeated: a second call finds fd_ at -1 and no thread to join.
void PipeWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The reader sees the end of the pipe once this, the only writing end, is
  // closed: it hands over what is left and returns.
  if (reader_.joinable()) reader_.join();
}

void LineSplitter::Emit(std::string_view piece) {
  while (!piece.empty() && (piece.back() == '\r' || piece.back() == '\n')) piece.remove_suffix(1);
  on_line_(std::string(piece));
}

// Feeding "ab\r\ncd" hands over "ab" and keeps "cd" for the next call.
void LineSplitter::Feed(std::string_view data) {
  pending_.append(data);
  std::size_t start = 0;
  for (;;) {
    const std::string_view rest = std::string_view(pending_).substr(start);
    const std::size_t nl = rest.find('\n');
    std::size_t content = nl;
    // The "\r" doesn't count towards the limit, so a line of exactly kMaxPipeLine bytes ending in
    // "\r\n" stays whole.
    if (nl != std::string_view::npos && nl > 0 && rest[nl - 1] == '\r') --content;
    if (nl != std::string_view::npos && content <= kMaxPipeLine) {
      Emit(rest.substr(0, nl));
      start += nl + 1;
    } else if (rest.size() > kMaxPipeLine) {
      // Of 70000 bytes without a line break, 65536 go out now and 4464 stay pending.
      Emit(rest.substr(0, kMaxPipeLine));
      start += kMaxPipeLine;
    } else {
      break;
    }
  }
  // Erased once after the loop, since rest views this buffer and start already skips what was
  // handed over.
  pending_.erase(0, start);
}

void LineSplitter::Finish() {
  if (!pending_.empty()) Emit(pending_);
  pending_.clear();
}

std::shared_ptr<PipeWriter> NewPipeWriter(std::function<void(std::string line)> on_line,
                                          std::function<void(const tools::Error&)> on_error) {
  int fds[2];
  // O_CLOEXEC keeps the writing end out of programs started by exec; a copy held there would keep
  // the reader from seeing the end.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::make_shared<PipeWriter>(-1, ErrnoError("tools logging NewPipeWriter pipe failed"));
  const int read_fd = fds[0];
  std::thread reader([read_fd, on_line = std::move(on_line), on_error = std::move(on_error)]() mutable {
    LineSplitter splitter(std::move(on_line));
    std::vector<char> buf(kMaxPipeLine);
    for (;;) {
      const ssize_t n = ::read(read_fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The error is taken before Finish, whose callback may change errno; the leftover text is
        // handed over before the error.
        tools::Error err = ErrnoError("read");
        splitter.Finish();
        on_error(err);
        break;
      }
      if (n == 0) {
        splitter.Finish();
        break;
      }
      splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(read_fd);
  });
  return std::make_shared<PipeWriter>(fds[1], std::move(reader));
}

}  // namespace tools::logging
