#include "internal/file-xml/plugin-service/page_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tools/format.hpp"

namespace internal::file_xml::plugin_service {

namespace {

constexpr std::size_t kSmallPage = 4096;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t RoundUp(std::size_t n, std::size_t unit) {
  return (n + unit - 1) / unit * unit;
}

tools::Error MapError(std::size_t bytes, int err) {
  return tools::Error::New(
      tools::Sprintf("cannot map %d bytes of memory: %s", bytes, std::strerror(err)));
}

// Fresh anonymous memory starts each huge page on a 2 MiB boundary, so that every
// full 2 MiB of it can be backed by one huge page.
void* MapAligned(std::size_t size) {
  if (size < kHugePage) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const std::size_t padded = size + kHugePage;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = RoundUp(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = aligned + size;
  const std::uintptr_t end = start + padded;
  if (end > tail) munmap(reinterpret_cast<void*>(tail), end - tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (base_) munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (base_) munmap(base_, mapped_);
}

tools::Error PageBuffer::Reserve(std::size_t bytes) {
  if (bytes <= mapped_) return {};
  const std::size_t size = RoundUp(bytes, bytes >= kHugePage ? kHugePage : kSmallPage);
  void* p = nullptr;
  if (base_ == nullptr) {
    p = MapAligned(size);
    if (p == nullptr) return MapError(size, errno);
  } else {
    // Moves the page table entries, not the bytes.
    p = mremap(base_, mapped_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return MapError(size, errno);
  }
  // Faulting in 4 KiB pages one by one is what makes fresh memory slow to fill;
  // huge pages cut the faults 512-fold. Refusal only costs speed.
  if (size >= kHugePage) madvise(p, size, MADV_HUGEPAGE);
  base_ = p;
  mapped_ = size;
  return {};
}

tools::Result<DocumentBuffer> DocumentBuffer::ReadFrom(tools::Reader& r, std::int64_t length_hint) {
  constexpr std::size_t kUnknownLengthStart = 1024 * 1024;
  DocumentBuffer doc;
  // One byte over the hint lets the final zero-byte read finish without growing.
  const bool hinted = length_hint >= 0;
  const std::size_t first =
      hinted ? std::min(static_cast<std::size_t>(length_hint), kMaxPresized) + 1 + kPadding : kUnknownLengthStart;
  if (tools::Error err = doc.pages_.Reserve(first)) {
    // A wrong announcement must not fail a document that would fit.
    if (!hinted) return tools::Fail(err);
    if (tools::Error again = doc.pages_.Reserve(kUnknownLengthStart)) return tools::Fail(again);
  }
  std::size_t used = 0;
  for (;;) {
    std::size_t room = doc.pages_.capacity() - kPadding - used;
    if (room == 0) {
      if (tools::Error err = doc.pages_.Reserve(doc.pages_.capacity() * 2)) return tools::Fail(err);
      room = doc.pages_.capacity() - kPadding - used;
    }
    auto n = r.Read(doc.pages_.data() + used, room);
    if (!n) return tools::Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  // The reader may have used the room past its count as scratch space.
  std::memset(doc.pages_.data() + used, 0, kPadding);
  doc.size_ = used;
  return doc;
}

tools::Result<DocumentBuffer> DocumentBuffer::Copy(std::string_view bytes) {
  DocumentBuffer doc;
  if (tools::Error err = doc.pages_.Reserve(bytes.size() + kPadding)) return tools::Fail(err);
  if (!bytes.empty()) std::memcpy(doc.pages_.data(), bytes.data(), bytes.size());
  doc.size_ = bytes.size();
  return doc;
}

}  // namespace internal::file_xml::plugin_service
