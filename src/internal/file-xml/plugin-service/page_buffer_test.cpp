/*
 * Checks that a document read from a stream arrives byte for byte with zero padding behind it, and
 * that a paged array keeps its values while it grows. The document tests drive
 * DocumentBuffer::ReadFrom with an in-memory reader that delivers short slices, dirties the spare
 * room and can fail at a chosen position. Nothing here sets a spill folder, so the array stays in
 * memory at any size.
 */
#include "internal/file-xml/plugin-service/page_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace internal::file_xml::plugin_service {
namespace {

// Hands out its text in slices of at most `slice` bytes and, like a reader may,
// scribbles over the rest of the room it was given.
class SliceReader : public tools::Reader {
 public:
  SliceReader(std::string text, std::size_t slice, std::size_t fail_at = std::string::npos)
      : text_(std::move(text)), slice_(slice), fail_at_(fail_at) {}

  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // The position is tested before a slice is handed out, so a slice may run past fail_at_ and
    // only the next call fails. The default, npos, is never reached.
    if (pos_ >= fail_at_) return tools::Fail(tools::Error::New("connection reset"));
    // Once the text is used up the last term is 0, and a read of 0 bytes marks the end of the
    // stream.
    const std::size_t k = std::min({n, slice_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    // Up to 256 dirty bytes cover more than the 64 of kPadding, so the padding checks pass only if
    // ReadFrom leaves zeros there after the last read. The bound n - k keeps the write inside the
    // caller's room.
    std::memset(buf + k, 0x7F, std::min<std::size_t>(n - k, 256));
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t slice_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The period of 23 divides neither a 4096-byte page nor the 100000-byte slices, so a block
  // landing one page or slice off would not match.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST(DocumentBufferTest, ReadsEveryByteWhateverTheAnnouncedLength) {
  const std::string text = Pattern(3 * 1024 * 1024 + 17);
  const auto size = static_cast<std::int64_t>(text.size());
  for (std::int64_t hint :
       {std::int64_t{-1}, size, std::int64_t{0}, std::int64_t{100}, size * 10}) {
    SCOPED_TRACE(hint);
    SliceReader r(text, 100000);
    auto doc = DocumentBuffer::ReadFrom(r, hint);
    ASSERT_TRUE(doc) << doc.error().What();
    EXPECT_TRUE(doc->view() == text);
    const std::string padding(doc->data() + doc->size(), DocumentBuffer::kPadding);
    EXPECT_EQ(padding, std::string(DocumentBuffer::kPadding, '\0'));
  }
}

// What a storage answer announces reserves memory only up to a cap, and a
// stream shorter or longer than announced is read exactly.
TEST(DocumentBufferTest, AnnouncedLengthReservesUpToACap) {
  const std::string text = Pattern(1000);
  struct Case {
    std::string name;
    std::int64_t hint;
    std::size_t most_reserved;
  };
  const std::vector<Case> cases = {
      {"a terabyte announced", std::int64_t{1} << 40, DocumentBuffer::kMaxPresized + (4u << 20)},
      {"the largest length", INT64_MAX, DocumentBuffer::kMaxPresized + (4u << 20)},
      {"the right length", 1000, 64 * 1024},
      {"shorter than the stream", 10, 2u << 20},
      {"unknown", -1, 2u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SliceReader r(text, 7);
    auto doc = DocumentBuffer::ReadFrom(r, c.hint);
    ASSERT_TRUE(doc) << doc.error().What();
    EXPECT_TRUE(doc->view() == text);
    EXPECT_LE(doc->capacity(), c.most_reserved);
  }
}

TEST(DocumentBufferTest, EmptyStreamGivesEmptyPaddedBuffer) {
  SliceReader r("", 10);
  auto doc = DocumentBuffer::ReadFrom(r, -1);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->size(), 0u);
  ASSERT_NE(doc->data(), nullptr);
  EXPECT_EQ(doc->data()[0], '\0');
}

TEST(DocumentBufferTest, ReadErrorIsReturned) {
  // With room for full slices, the reads at 0, 1000 and 2000 succeed and the one at 3000 fails, so
  // bytes already received must not turn into a short document.
  SliceReader r(Pattern(5000), 1000, 3000);
  auto doc = DocumentBuffer::ReadFrom(r, 5000);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().What(), "connection reset");
}

TEST(PageArrayTest, GrowingKeepsEveryValue) {
  PageArray<std::uint64_t> a;
  constexpr std::uint64_t kCount = 3'000'000;
  // The values take 24 MB, while the first growth asks for 512 of them, so the array is remapped
  // many times on the way.
  for (std::uint64_t i = 0; i < kCount; ++i) a.push_back(i * 7);
  ASSERT_EQ(a.size(), kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(a[i], i * 7) << i;
}

}  // namespace
}  // namespace internal::file_xml::plugin_service
