// The archives' compressor: ISA-L's igzip at its level 1. On the export's
// documents it runs three times as fast as zlib's level 1 with output of about
// the same size (a little smaller on XML), in about the same memory.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "internal/export-tools/compressed_out.hpp"
#include "internal/export-tools/zip_writer.hpp"
#include "tools/text/format.hpp"

namespace internal::export_tools {
namespace {

using ::tools::Error;

// zlib calls a stream text from its first block's bytes; this looks at as
// many of the first bytes.
constexpr std::size_t kTextSample = std::size_t{64} << 10;

// zlib's rule for its data_type: binary once a byte of the block list shows
// up (0-6, 14-25, 28-31), else text when there is a byte of the allow list
// (tab, line feed, carriage return, 32-255); the other control bytes count
// for neither.
class TextDetector {
 public:
  void Feed(std::string_view data) {
    const std::size_t n = std::min(data.size(), kTextSample - std::min(seen_, kTextSample));
    for (std::size_t i = 0; i < n; ++i) {
      const auto ch = static_cast<unsigned char>(data[i]);
      if (ch <= 6 || (ch >= 14 && ch <= 25) || (ch >= 28 && ch <= 31)) binary_ = true;
      else if (ch >= 32 || ch == 9 || ch == 10 || ch == 13) any_text_ = true;
    }
    seen_ += data.size();
  }
  bool Text() const { return !binary_ && any_text_; }
  void Reset() { *this = TextDetector(); }

 private:
  std::size_t seen_ = 0;
  bool binary_ = false;
  bool any_text_ = false;
};

class IsalCompressor final : public EntryCompressor {
 public:
  explicit IsalCompressor(Writer& out)
      : out_(out),
        level_buf_(std::make_unique<std::uint8_t[]>(ISAL_DEF_LVL1_DEFAULT)),
        s_(std::make_unique<isal_zstream>()) {
    isal_deflate_init(s_.get());
    s_->level = 1;
    s_->level_buf = level_buf_.get();
    s_->level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    s_->gzip_flag = IGZIP_DEFLATE;
    s_->flush = NO_FLUSH;
    s_->end_of_stream = 0;
    ResetOut();
  }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    text_.Feed(data);
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<std::uint32_t>::max());
      crc_ = crc32_gzip_refl(crc_, reinterpret_cast<const unsigned char*>(data.data()), n);
      in_ += n;
      s_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data.data()));
      s_->avail_in = static_cast<std::uint32_t>(n);
      if (Error err = Run()) return err;
      data.remove_prefix(n);
    }
    return {};
  }

  ::tools::Result<CompressedSums> Finish() override {
    if (err_) return ::tools::Fail(err_);
    s_->next_in = nullptr;
    s_->avail_in = 0;
    s_->end_of_stream = 1;
    if (Error err = Run()) return ::tools::Fail(err);
    if (Error err = Drain()) return ::tools::Fail(err);
    const CompressedSums sums{crc_, in_, out_.TakeCount(), text_.Text()};
    // The next stream keeps the state and the buffers: no allocation per entry.
    isal_deflate_reset(s_.get());
    s_->end_of_stream = 0;
    crc_ = 0;
    in_ = 0;
    text_.Reset();
    return sums;
  }

 private:
  void ResetOut() {
    s_->next_out = out_.Buffer();
    s_->avail_out = static_cast<std::uint32_t>(CompressedOut::kSize);
  }
  // Hands the compressed bytes in the buffer to the sink.
  Error Drain() {
    if (Error err = out_.Hand(CompressedOut::kSize - s_->avail_out)) return err_ = err;
    ResetOut();
    return {};
  }
  // Compresses until the input is taken (and, at the end of the stream, all of
  // it is out).
  Error Run() {
    for (;;) {
      if (const int rc = isal_deflate(s_.get()); rc != COMP_OK)
        return err_ = Error::New(::tools::Sprintf("zip: deflate: isa-l error %d", rc));
      if (s_->avail_out == 0) {
        if (Error err = Drain()) return err;
        continue;
      }
      if (s_->end_of_stream ? s_->internal_state.state == ZSTATE_END : s_->avail_in == 0) return {};
    }
  }

  CompressedOut out_;
  std::unique_ptr<std::uint8_t[]> level_buf_;
  std::unique_ptr<isal_zstream> s_;  // 80 KiB: not on the caller's stack
  TextDetector text_;
  std::uint32_t crc_ = 0;
  std::uint64_t in_ = 0;
  Error err_;
};

}  // namespace

std::unique_ptr<EntryCompressor> NewIsalDeflateCompressor(Writer& out) {
  return std::make_unique<IsalCompressor>(out);
}

}  // namespace internal::export_tools
