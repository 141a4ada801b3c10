#pragma once
// Byte sinks of the export: the writer interface and its write buffer.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/errors/error.hpp"

namespace internal::export_tools {

// A byte sink. Not thread-safe unless an implementation says so.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or returns an error (some of it may have been written).
  virtual ::tools::Error Write(std::string_view data) = 0;
};

// Collects small writes into a fixed buffer and hands them to dst in chunks of
// at most the buffer's size; a write larger than the free room goes straight to
// dst when the buffer is empty. The first error of dst sticks: every later Write
// and Flush returns it. dst must outlive the writer. Not thread-safe.
class BufferedWriter final : public Writer {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedWriter(Writer& dst, std::size_t size = kDefaultSize);

  ::tools::Error Write(std::string_view data) override;
  // Hands everything buffered to dst.
  ::tools::Error Flush();
  // Bytes written but not yet handed to dst.
  std::size_t Buffered() const { return used_; }

 private:
  Writer& dst_;
  const std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t used_ = 0;
  ::tools::Error err_;
};

// Writes whole buffers to dst on a thread of its own, so that the caller fills
// the next buffer while dst writes (or compresses) the last one. At most
// kDepth buffers wait; Push blocks while they do. dst is used by that thread
// alone, in the order of the pushes, until Wait returns or the object is
// destroyed; it must outlive the object. The first error of dst sticks: what
// is pushed after it is dropped. The destructor drops what still waits and
// joins the thread. One caller at a time.
class WriteBehind {
 public:
  static constexpr std::size_t kDepth = 2;

  explicit WriteBehind(Writer& dst);
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Takes buf's bytes to be written and leaves buf empty, with the capacity of
  // a buffer already written. Returns dst's first error so far.
  ::tools::Error Push(std::string& buf);
  // Until every buffer pushed has been written; dst's first error.
  ::tools::Error Wait();

 private:
  void Run(std::stop_token stop);

  Writer& dst_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;   // to be written, in order
  std::vector<std::string> spare_;  // written, to be filled again
  bool writing_ = false;
  ::tools::Error err_;
  std::jthread thread_;  // last: started once the rest is in place
};

}  // namespace internal::export_tools
