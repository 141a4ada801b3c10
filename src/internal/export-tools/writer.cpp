/*
 * Passes bytes on to another writer, either gathered into chunks on the caller's thread or as
 * whole buffers written by a second thread. In the threaded class one mutex guards the queue, the
 * spare buffers, the writing flag and the error, and is released during the actual write. Both
 * sides wait on one condition variable, so each change of state notifies all.
 */
#include "internal/export-tools/writer.hpp"

#include <cstring>

namespace internal::export_tools {

BufferedWriter::BufferedWriter(Writer& dst, std::size_t size)
    : dst_(dst), size_(size), buf_(std::make_unique<char[]>(size)) {}

::tools::Error BufferedWriter::Write(std::string_view data) {
  while (!err_ && data.size() > size_ - used_) {
    if (used_ == 0) {
      // Copying through the buffer would only add a memcpy.
      err_ = dst_.Write(data);
      return err_;
    }
    // With 4000 of 4096 bytes used, a 200-byte write copies 96, flushes, and leaves 104 for the
    // buffer.
    const std::size_t n = size_ - used_;
    std::memcpy(buf_.get() + used_, data.data(), n);
    used_ += n;
    data.remove_prefix(n);
    if (::tools::Error err = Flush()) return err;
  }
  if (err_) return err_;
  // An empty view may hold a null pointer, which memcpy must not be given.
  if (!data.empty()) std::memcpy(buf_.get() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

::tools::Error BufferedWriter::Flush() {
  if (err_) return err_;
  if (used_ == 0) return {};
  err_ = dst_.Write(std::string_view(buf_.get(), used_));
  if (!err_) used_ = 0;
  return err_;
}

WriteBehind::WriteBehind(Writer& dst) : dst_(dst), thread_([this](std::stop_token st) { Run(st); }) {}

WriteBehind::~WriteBehind() {
  thread_.request_stop();
  thread_.join();
}

::tools::Error WriteBehind::Push(std::string& buf) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return queue_.size() < kDepth || err_; });
  if (err_) {
    buf.clear();
    return err_;
  }
  std::string next;
  if (!spare_.empty()) {
    next = std::move(spare_.back());
    spare_.pop_back();
  } else {
    next.reserve(buf.capacity());
  }
  queue_.push_back(std::move(buf));
  buf = std::move(next);
  buf.clear();
  cv_.notify_all();
  return {};
}

::tools::Error WriteBehind::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return (queue_.empty() && !writing_) || err_; });
  if (err_) {
    // What waits is never written: the caller hears of the failure now.
    queue_.clear();
    cv_.wait(lk, [&] { return !writing_; });
  }
  return err_;
}

void WriteBehind::Run(std::stop_token stop) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!cv_.wait(lk, stop, [&] { return !queue_.empty(); })) return;
    std::string buf = std::move(queue_.front());
    queue_.pop_front();
    // Set before unlocking: the queue may already be empty while this buffer is being written, and
    // Wait would otherwise return too early.
    writing_ = true;
    lk.unlock();
    ::tools::Error err = dst_.Write(buf);
    buf.clear();
    lk.lock();
    writing_ = false;
    if (err && !err_) err_ = std::move(err);
    if (err_) queue_.clear();
    spare_.push_back(std::move(buf));
    cv_.notify_all();
  }
}

}  // namespace internal::export_tools
