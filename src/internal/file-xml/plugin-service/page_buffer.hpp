#pragma once
// Page-backed memory for whole documents and their indexes. A PageBuffer is an
// anonymous mapping that asks for transparent huge pages and grows by remapping,
// so growing never copies bytes or holds two copies at once, and capacity that is
// never written costs no resident memory. None of these types is thread-safe;
// all are move-only.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

#include "tools/error.hpp"
#include "tools/io.hpp"

namespace internal::file_xml::plugin_service {

class PageBuffer {
 public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Makes room for at least `bytes` bytes, keeping the contents; bytes never
  // written read as zero. On failure (the kernel refuses the mapping) the buffer
  // is unchanged.
  tools::Error Reserve(std::size_t bytes);

  char* data() { return static_cast<char*>(base_); }
  const char* data() const { return static_cast<const char*>(base_); }
  std::size_t capacity() const { return mapped_; }

 private:
  void* base_ = nullptr;
  std::size_t mapped_ = 0;
};

// A growable array of trivially copyable values on a PageBuffer. Like
// std::vector, it throws std::bad_alloc when memory runs out.
template <class T>
requires std::is_trivially_copyable_v<T>
class PageArray {
 public:
  // Room for n values without growing.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (pages_.Reserve(n * sizeof(T))) throw std::bad_alloc();
    capacity_ = pages_.capacity() / sizeof(T);
  }
  void push_back(T value) {
    if (size_ == capacity_) Reserve(capacity_ < 512 ? 512 : capacity_ * 2);
    Data()[size_++] = value;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return Data()[i]; }
  const T& operator[](std::size_t i) const { return Data()[i]; }
  const T* data() const { return Data(); }

 private:
  T* Data() { return reinterpret_cast<T*>(pages_.data()); }
  const T* Data() const { return reinterpret_cast<const T*>(pages_.data()); }

  PageBuffer pages_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// A document's bytes, followed by kPadding zero bytes so that a scanner may look
// a few bytes past the end without bounds checks (a zero byte is never valid XML
// text, so scans stop there).
class DocumentBuffer {
 public:
  static constexpr std::size_t kPadding = 64;
  // The most that an announced length reserves up front; a longer document
  // grows the buffer as it arrives (by remapping, never copying).
  static constexpr std::size_t kMaxPresized = 256u << 20;

  // Reads r to its end. length_hint is the announced length in bytes (negative
  // when unknown); with a right hint up to kMaxPresized the buffer is sized
  // once. Errors: the reader's error, or a failure to allocate.
  static tools::Result<DocumentBuffer> ReadFrom(tools::Reader& r, std::int64_t length_hint);
  // A copy of bytes. Errors: a failure to allocate.
  static tools::Result<DocumentBuffer> Copy(std::string_view bytes);

  DocumentBuffer() = default;

  char* data() { return pages_.data(); }
  const char* data() const { return pages_.data(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {pages_.data(), size_}; }
  // Bytes reserved (padding included).
  std::size_t capacity() const { return pages_.capacity(); }

 private:
  PageBuffer pages_;
  std::size_t size_ = 0;
};

}  // namespace internal::file_xml::plugin_service
