#pragma once
// Page-backed memory for whole documents and their indexes. A PageBuffer is an
// anonymous mapping that asks for transparent huge pages and grows by remapping,
// so growing never copies bytes or holds two copies at once, and capacity that is
// never written costs no resident memory. Given a folder, a buffer that grows
// past kSpillBytes moves into a temporary file there and maps it shared: its
// pages are then the kernel's page cache, which it can write back and drop
// under pressure, not the process's private memory. None of these types is
// thread-safe; all are move-only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <stdexcept>
#include <type_traits>

#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"

namespace internal::file_xml::plugin_service {

// A temporary file that has no name from the start: it goes with its last
// descriptor and mapping on every way out, a crash included. Its bytes count
// in HeldTempBytes() while it lives.
class TempFile {
 public:
  // A new empty file in dir ("" for the system's temporary folder). Errors: the
  // folder cannot hold a file.
  static tools::Result<TempFile> Create(const std::string& dir);

  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Sets the bytes this file is counted for (its written size, not its
  // apparent size, which may be a sparse reservation). Thread-safe against
  // HeldTempBytes(), not against other calls on this file.
  void Count(std::size_t bytes);

 private:
  int fd_ = -1;
  std::size_t counted_ = 0;
};

// Bytes now held in the temporary files of documents, all TempFiles together.
// Thread-safe.
std::int64_t HeldTempBytes();

// Thrown by PageArray when its memory or its file cannot grow; what() says why.
class GrowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PageBuffer {
 public:
  // Past this size a buffer with a spill folder moves into a file.
  static constexpr std::size_t kSpillBytes = 1u << 20;

  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Growing past kSpillBytes moves the buffer into a temporary file in dir
  // ("" for the system's temporary folder). Call before the first Reserve.
  void SpillTo(std::string dir) {
    spill_ = true;
    spill_dir_ = std::move(dir);
  }

  // Makes room for at least `bytes` bytes, keeping the contents; bytes never
  // written read as zero. On failure (the kernel refuses the mapping, the file
  // cannot be made or its disk is full) the buffer is unchanged. A file's room
  // is allocated on disk here, so writing through data() never faults for want
  // of space.
  tools::Error Reserve(std::size_t bytes);

  char* data() { return static_cast<char*>(base_); }
  const char* data() const { return static_cast<const char*>(base_); }
  std::size_t capacity() const { return mapped_; }
  bool in_file() const { return file_.valid(); }
  // Faults bytes [from, to) in writable now (a hint: a failure only costs the
  // faults later).
  void Populate(std::size_t from, std::size_t to);

 private:
  tools::Error MoveToFile(std::size_t size);

  void* base_ = nullptr;
  std::size_t mapped_ = 0;
  bool spill_ = false;
  std::string spill_dir_;
  TempFile file_;
};

// A growable array of trivially copyable values on a PageBuffer. Like
// std::vector it throws when it cannot grow: GrowError, which says whether
// memory or the disk ran out.
template <class T>
requires std::is_trivially_copyable_v<T>
class PageArray {
 public:
  // See PageBuffer::SpillTo.
  void SpillTo(std::string dir) { pages_.SpillTo(std::move(dir)); }
  // Room for n values without growing. Throws GrowError when the room cannot
  // be had.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    const bool was_in_file = pages_.in_file();
    if (tools::Error err = pages_.Reserve(n * sizeof(T))) throw GrowError(err.What());
    capacity_ = pages_.capacity() / sizeof(T);
    // Memory is written as it comes; a file's pages are made ready in steps
    // (see Ready), past what a move into the file already wrote.
    if (!pages_.in_file()) {
      ready_ = capacity_;
    } else if (!was_in_file) {
      ready_ = std::min(ready_, capacity_);
    }
  }
  // Forgets every value, keeping the room.
  void clear() { size_ = 0; }
  void push_back(T value) {
    if (size_ == ready_) Ready(1);
    Data()[size_++] = value;
  }
  // Room for n more values after size(), to be written through the pointer
  // and then counted with Advance. The pointer is good until the next call
  // that adds values.
  T* Extend(std::size_t n) {
    if (n > ready_ - size_) Ready(n);
    return Data() + size_;
  }
  void Advance(std::size_t n) { size_ += n; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return Data()[i]; }
  const T& operator[](std::size_t i) const { return Data()[i]; }
  const T* data() const { return Data(); }

 private:
  T* Data() { return reinterpret_cast<T*>(pages_.data()); }
  const T* Data() const { return reinterpret_cast<const T*>(pages_.data()); }

  // Makes room for n more values. A file's pages are faulted in writable
  // ahead of use, a step at a time: one call instead of a fault per page.
  void Ready(std::size_t n) {
    if (size_ + n > capacity_) Reserve(std::max(size_ + n, capacity_ < 512 ? 512 : capacity_ * 2));
    if (!pages_.in_file()) return;
    const std::size_t step = std::max<std::size_t>(kReadyStep / sizeof(T), n);
    const std::size_t to = std::min(capacity_, std::max(ready_, size_) + step);
    pages_.Populate(std::max(ready_, size_) * sizeof(T), to * sizeof(T));
    ready_ = to;
  }
  static constexpr std::size_t kReadyStep = 1u << 20;

  PageBuffer pages_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // Values that can be written without a call.
  std::size_t ready_ = 0;
};

namespace page_file {
// For IndexArray: a read-only shared mapping of a file's first `bytes` bytes
// (null when it cannot be made), its removal, and a write by descriptor.
const void* MapForReading(const TempFile& file, std::size_t bytes);
void Unmap(const void* p, std::size_t bytes);
tools::Error WriteAt(const TempFile& file, const void* from, std::size_t at, std::size_t bytes);
}  // namespace page_file

// An append-only array of index entries. In memory (a PageBuffer) while it is
// small or has no spill folder; past PageBuffer::kSpillBytes with one, in a
// temporary file written by descriptor from a staging block: no page of the
// file is written through a mapping, which would cost a fault per page. Seal()
// ends the appending and maps the file read-only. Until then only size() and
// appending are valid for an array in a file. Throws GrowError when memory or
// the disk runs out.
template <class T>
requires std::is_trivially_copyable_v<T>
class IndexArray {
 public:
  IndexArray() = default;
  IndexArray(const IndexArray&) = delete;
  IndexArray& operator=(const IndexArray&) = delete;
  ~IndexArray() { Unmap(); }

  void SpillTo(std::string dir) {
    spill_ = true;
    dir_ = std::move(dir);
  }
  // Room for n values in memory up front (not for an array in a file).
  void Reserve(std::size_t n) {
    if (!file_.valid() && n > ready_) ReserveMemory(n);
  }
  void push_back(T value) {
    if (size_ == ready_) [[unlikely]]
      Grow();
    slots_[size_ - base_] = value;
    ++size_;
  }
  // Forgets every value, keeping what holds them.
  void clear() {
    Unmap();
    size_ = 0;
    base_ = 0;
    if (file_.valid()) {
      ready_ = kStage;
      file_.Count(0);
    }
  }
  // Writes what is staged and maps the file for reading.
  void Seal() {
    if (!file_.valid() || map_ != nullptr || size_ == 0) return;
    Flush();
    map_bytes_ = size_ * sizeof(T);
    map_ = page_file::MapForReading(file_, map_bytes_);
    if (map_ == nullptr) throw GrowError("cannot map a document's index for reading");
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const {
    return file_.valid() ? static_cast<const T*>(map_) : reinterpret_cast<const T*>(mem_.data());
  }
  const T& operator[](std::size_t i) const { return data()[i]; }
  // Only for an array in memory.
  T& operator[](std::size_t i) { return reinterpret_cast<T*>(mem_.data())[i]; }

 private:
  static constexpr std::size_t kStage = (256u << 10) / sizeof(T);

  void ReserveMemory(std::size_t n) {
    if (tools::Error err = mem_.Reserve(n * sizeof(T))) throw GrowError(err.What());
    slots_ = reinterpret_cast<T*>(mem_.data());
    ready_ = mem_.capacity() / sizeof(T);
  }
  void Grow() {
    if (!file_.valid()) {
      if (!spill_ || (size_ + 1) * sizeof(T) <= PageBuffer::kSpillBytes) {
        ReserveMemory(size_ < 512 ? 512 : size_ * 2);
        return;
      }
      auto file = TempFile::Create(dir_);
      if (!file) throw GrowError(file.error().What());
      file_ = std::move(*file);
      stage_.reset(new T[kStage]);
      Write(reinterpret_cast<const T*>(mem_.data()), 0, size_);
      mem_ = PageBuffer();
    } else {
      Flush();
    }
    base_ = size_;
    slots_ = stage_.get();
    ready_ = base_ + kStage;
  }
  void Flush() {
    Write(stage_.get(), base_, size_ - base_);
    base_ = size_;
  }
  void Write(const T* from, std::size_t at, std::size_t n) {
    if (n == 0) return;
    if (tools::Error err = page_file::WriteAt(file_, from, at * sizeof(T), n * sizeof(T)))
      throw GrowError(err.What());
    file_.Count((at + n) * sizeof(T));
  }
  void Unmap() {
    if (map_ != nullptr) page_file::Unmap(map_, map_bytes_);
    map_ = nullptr;
  }

  PageBuffer mem_;
  bool spill_ = false;
  std::string dir_;
  TempFile file_;
  std::unique_ptr<T[]> stage_;
  T* slots_ = nullptr;     // value i goes to slots_[i - base_]
  std::size_t base_ = 0;   // in a file: the first value not written yet
  std::size_t size_ = 0;
  std::size_t ready_ = 0;  // values that can be appended without Grow
  const void* map_ = nullptr;
  std::size_t map_bytes_ = 0;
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
  // A shared read-only mapping of the first `reserve` bytes of file, which is
  // made that long (sparse: bytes never written read as zero and take no
  // disk). The document is written to the file by its descriptor and is read
  // here (never written: see detail::Store::decode_aside);
  // SetSize says how much of it is the document. Errors: the file cannot be
  // sized or mapped.
  static tools::Result<DocumentBuffer> MapFile(TempFile file, std::size_t reserve);
  // For a mapped file: maps `reserve` bytes of it now (the mapping may move).
  tools::Error Remap(std::size_t reserve);
  // For a mapped file: the document is its first `size` bytes; the mapping
  // must hold them and kPadding more.
  void SetSize(std::size_t size) { size_ = size; }
  const TempFile& file() const { return file_; }
  TempFile& file() { return file_; }

  DocumentBuffer() = default;

  char* data() { return file_.valid() ? static_cast<char*>(mapping_) : pages_.data(); }
  const char* data() const { return file_.valid() ? static_cast<const char*>(mapping_) : pages_.data(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data(), size_}; }
  // Bytes reserved (padding included).
  std::size_t capacity() const { return file_.valid() ? mapped_ : pages_.capacity(); }

  DocumentBuffer(DocumentBuffer&& other) noexcept;
  DocumentBuffer& operator=(DocumentBuffer&& other) noexcept;
  ~DocumentBuffer();

 private:
  // In memory: the pages. In a file: the file and its mapping.
  PageBuffer pages_;
  TempFile file_;
  void* mapping_ = nullptr;
  std::size_t mapped_ = 0;
  std::size_t size_ = 0;
};

}  // namespace internal::file_xml::plugin_service
