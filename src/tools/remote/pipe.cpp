/*
 * Hands bytes from a writer to a reader under one mutex and one condition variable. Write
 * publishes a view of the caller's data and sleeps until it is used up or the reading end closes;
 * the view stays valid because Write clears it before returning. A close sets its own flag, leaves
 * an error for the other end and wakes all waiters.
 */
#include "tools/remote/pipe.hpp"

#include <cstring>

namespace tools::remote {

const Error ErrClosedPipe = Error::New("tools remote: read/write on closed pipe");

namespace detail {

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  std::string_view pending;  // bytes offered by the blocked writer
  bool read_closed = false;
  bool write_closed = false;
  Error read_err;   // what the reader gets once the writer closed (empty: end of stream)
  Error write_err;  // what the writer gets once the reader closed
};

}  // namespace detail

std::pair<std::shared_ptr<PipeReader>, std::shared_ptr<PipeWriter>> NewPipe() {
  auto state = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(state), std::make_shared<PipeWriter>(state)};
}

Result<std::size_t> PipeReader::Read(char* buf, std::size_t n) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.read_closed || s.write_closed || !s.pending.empty(); });
  if (s.read_closed) return Fail(ErrClosedPipe);
  if (!s.pending.empty()) {
    // A 10-byte write read with n = 4 leaves as 4, 4 and 2, and only the last read wakes the
    // writer.
    const std::size_t k = std::min(n, s.pending.size());
    std::memcpy(buf, s.pending.data(), k);
    s.pending.remove_prefix(k);
    if (s.pending.empty()) s.cv.notify_all();
    return k;
  }
  if (s.read_err) return Fail(s.read_err);
  return std::size_t{0};
}

Error PipeReader::Close() {
  CloseWithError({});
  return {};
}

void PipeReader::CloseWithError(Error err) {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.read_closed) return;
  s.read_closed = true;
  // If the writer closed first, its later writes get ErrClosedPipe and this error is not needed.
  if (!s.write_closed) s.write_err = err ? err : ErrClosedPipe;
  s.cv.notify_all();
}

Result<std::size_t> PipeWriter::Write(std::string_view data) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.write_closed) return Fail(ErrClosedPipe);
  if (s.read_closed) return Fail(s.write_err);
  if (data.empty()) return std::size_t{0};
  s.pending = data;
  s.cv.notify_all();
  s.cv.wait(lk, [&] { return s.pending.empty() || s.read_closed; });
  // If the reader closes after 4 of 10 bytes, 6 are still pending, written is 4 and the write
  // fails.
  const std::size_t written = data.size() - s.pending.size();
  s.pending = {};
  if (written < data.size()) return Fail(s.write_err);
  return written;
}

Error PipeWriter::Close() {
  CloseWithError({});
  return {};
}

void PipeWriter::CloseWithError(Error err) {
  auto& s = *state_;
  std::lock_guard lk(s.mu);
  if (s.write_closed) return;
  s.write_closed = true;
  // An empty err stays empty, and Read turns it into 0.
  if (!s.read_closed) s.read_err = err;
  s.cv.notify_all();
}

}  // namespace tools::remote
