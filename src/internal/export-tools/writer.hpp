#pragma once
// Byte sinks of the export: the writer interface and its write buffer.

#include <cstddef>
#include <memory>
#include <string_view>

#include "tools/error.hpp"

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

}  // namespace internal::export_tools
