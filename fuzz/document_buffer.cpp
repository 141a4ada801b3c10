// The document buffer fed by a reader that hands out random chunk sizes, may
// fail part way, scribbles over the room past what it reports, and comes with
// a length announcement that is right, short, long, absurd or missing. The
// buffer must hold exactly the bytes read, followed by zero padding.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/file-xml/plugin-service/page_buffer.hpp"

namespace {

using internal::file_xml::plugin_service::DocumentBuffer;

void Check(bool ok) {
  if (!ok) std::abort();
}

class ChunkReader final : public tools::Reader {
 public:
  ChunkReader(std::string data, std::string chunks, std::size_t fail_at)
      : data_(std::move(data)), chunks_(std::move(chunks)), fail_at_(fail_at) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ >= fail_at_) return tools::Fail(tools::Error::New("read failed"));
    if (n == 0) return 0;  // not reached by a well-behaved caller
    std::size_t want = 1;
    if (!chunks_.empty()) {
      const auto c = static_cast<unsigned char>(chunks_[next_++ % chunks_.size()]);
      // Mostly small reads, sometimes everything at once.
      want = c == 255 ? n : c + 1;
    }
    const std::size_t k = std::min({want, n, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    // Readers may use the rest of the room as scratch space.
    std::memset(buf + k, 0xA5, std::min<std::size_t>(n - k, 256));
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::string chunks_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int hint_kind = in.ConsumeIntegralInRange<int>(0, 5);
  const auto delta = in.ConsumeIntegralInRange<std::int64_t>(0, 1 << 21);
  const bool fails = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  std::string chunks = in.ConsumeRandomLengthString(16);
  // Documents past the first buffer (1 MiB when the length is unknown) make the
  // buffer grow; repeating the input reaches that size cheaply.
  const auto repeat = in.ConsumeIntegralInRange<std::size_t>(1, in.ConsumeBool() ? 1 : 4096);
  const std::string unit = in.ConsumeRemainingBytesAsString();
  std::string doc;
  doc.reserve(unit.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) doc += unit;
  const auto actual = static_cast<std::int64_t>(doc.size());

  std::int64_t hint = -1;
  switch (hint_kind) {
    case 0:
      hint = actual;
      break;
    case 1:
      hint = std::max<std::int64_t>(0, actual - delta);
      break;
    case 2:
      hint = actual + delta;
      break;
    case 3:
      hint = std::int64_t{1} << 46;  // more than the machine can map
      break;
    case 4:
      hint = INT64_MAX;
      break;
    default:
      break;
  }
  const std::size_t fail_at = fails ? doc.size() / 2 : SIZE_MAX;

  ChunkReader reader(doc, chunks, fail_at);
  auto got = DocumentBuffer::ReadFrom(reader, hint);
  if (fails) {
    Check(!got.has_value());
    return 0;
  }
  Check(got.has_value());
  Check(got->size() == doc.size());
  Check(got->view() == doc);
  for (std::size_t i = 0; i < DocumentBuffer::kPadding; ++i) Check(got->data()[doc.size() + i] == 0);
  return 0;
}
