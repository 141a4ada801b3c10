#pragma once
// The output side that every EntryCompressor shares: one buffer the
// compression library fills, handed to the sink whenever it is full and at
// the end of a stream, and the count of bytes handed on. Private to the
// compressors (zip_writer.cpp, isal_deflate.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "internal/export-tools/zip_writer.hpp"
#include "tools/errors/error.hpp"

namespace internal::export_tools {

class CompressedOut {
 public:
  // The pieces the sink gets: at most this many bytes each.
  static constexpr std::size_t kSize = std::size_t{128} << 10;

  // out must outlive this object.
  explicit CompressedOut(Writer& out) : out_(out), buf_(std::make_unique<unsigned char[]>(kSize)) {}

  // Where the library writes, and how much room it has there.
  unsigned char* Buffer() { return buf_.get(); }

  // Hands the buffer's first `filled` bytes to the sink; the buffer is empty
  // again after. The sink's error, if any.
  ::tools::Error Hand(std::size_t filled) {
    if (filled == 0) return {};
    if (::tools::Error err = out_.Write(std::string_view(reinterpret_cast<const char*>(buf_.get()), filled)))
      return err;
    handed_ += filled;
    return {};
  }

  // Bytes handed on since the last TakeCount, which starts the count again.
  std::uint64_t TakeCount() { return std::exchange(handed_, 0); }

 private:
  Writer& out_;
  std::unique_ptr<unsigned char[]> buf_;
  std::uint64_t handed_ = 0;
};

}  // namespace internal::export_tools
