/*
 * Provides the memory and temporary files that hold a document and its index. TempFile owns an
 * unnamed file and reports its size to one process-wide total. PageBuffer is a growing array that
 * starts in anonymous memory and, when spilling is on, moves to a shared file mapping once it
 * passes a threshold. DocumentBuffer holds a document either in a PageBuffer or in a read-only
 * mapping of a file that is written through its descriptor. Growing either kind may move it, so
 * pointers into it must be taken again afterwards.
 */
#include "internal/file-xml/plugin-service/page_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "tools/text/format.hpp"

namespace internal::file_xml::plugin_service {

namespace {

constexpr std::size_t kSmallPage = 4096;
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

// The next multiple of unit, which must not be zero: 5000 with 4096 gives 8192, while 8192 stays
// 8192.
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
  // One spare huge page guarantees an aligned start somewhere inside. For 4 MiB, 6 MiB are mapped;
  // if they begin at 3 MiB, the aligned start is 4 MiB, and the 1 MiB before it and the 1 MiB from
  // 8 to 9 MiB are given back.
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

// The sum of what live TempFiles last passed to Count. Signed, because changes are added as
// differences that may be negative.
std::atomic<std::int64_t> g_held_temp_bytes{0};

tools::Error FileError(std::string_view what, int err) {
  return tools::Error::New(tools::Sprintf("%s: %s", what, std::strerror(err)));
}

// Gives the file `size` bytes of disk from `from` on, so that writing them
// through a mapping cannot fail later (a failed write to a shared mapping is a
// SIGBUS, not an error). Where the file system cannot allocate ahead, the file
// is only made longer.
tools::Error Allocate(int fd, std::size_t from, std::size_t size) {
  // Here size is the file's end, not a length: from 2 MiB to 6 MiB asks for 4 MiB more.
  if (size <= from) return {};
  if (fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0) return {};
  const int err = errno;
  // Only these two errors mean that allocating ahead is unsupported. Others, such as a full disk,
  // go to the caller while they can still be reported.
  if (err != EOPNOTSUPP && err != ENOSYS)
    return FileError(tools::Sprintf("cannot give a temporary file %d bytes", size), err);
  if (ftruncate(fd, static_cast<off_t>(size)) != 0)
    return FileError(tools::Sprintf("cannot give a temporary file %d bytes", size), errno);
  return {};
}

void* MapShared(int fd, std::size_t size, int prot = PROT_READ | PROT_WRITE) {
  void* p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

// ---- TempFile ------------------------------------------------------------------------

tools::Result<TempFile> TempFile::Create(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    folder = std::filesystem::temp_directory_path(ec).string();
    if (ec || folder.empty()) folder = "/tmp";
  }
  TempFile f;
  f.fd_ = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // EISDIR is among these because a kernel that does not know O_TMPFILE sees only an attempt to
  // open a directory for writing.
  if (f.fd_ < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a named one, unlinked at once.
    std::string path = folder + "/file-xml-doc-XXXXXX";
    f.fd_ = mkostemp(path.data(), O_CLOEXEC);
    // The open descriptor keeps the file's data alive without a name, so closing it is all the
    // cleanup needed.
    if (f.fd_ >= 0) unlink(path.c_str());
  }
  if (f.fd_ < 0)
    return tools::Fail(FileError(tools::Sprintf("cannot create a temporary file in %q", folder), errno));
  return f;
}

// The source is left with no descriptor and a count of 0, so its destructor neither closes the
// file nor subtracts its bytes a second time.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), counted_(std::exchange(other.counted_, 0)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The old file's bytes leave the total before counted_ is overwritten with the other file's
    // figure.
    Count(0);
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    counted_ = std::exchange(other.counted_, 0);
  }
  return *this;
}

TempFile::~TempFile() {
  Count(0);
  if (fd_ >= 0) close(fd_);
}

// Takes the file's new total, not an increment: Count(100) and then Count(250) adds 150 the second
// time, and Count(0) takes all 250 back.
void TempFile::Count(std::size_t bytes) {
  g_held_temp_bytes.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(counted_),
                              std::memory_order_relaxed);
  counted_ = bytes;
}

std::int64_t HeldTempBytes() { return g_held_temp_bytes.load(std::memory_order_relaxed); }

// ---- Index files ---------------------------------------------------------------------

namespace page_file {

// The mapping keeps the file's data by itself, even after the descriptor is closed. It must be
// released through Unmap with the same length. Zero bytes cannot be mapped and give null.
const void* MapForReading(const TempFile& file, std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, file.fd(), 0);
  return p == MAP_FAILED ? nullptr : p;
}

void Unmap(const void* p, std::size_t bytes) { munmap(const_cast<void*>(p), bytes); }

// pwrite may write less than asked, so the loop goes on from where it stopped. It takes an
// explicit offset and leaves the descriptor's own position alone.
tools::Error WriteAt(const TempFile& file, const void* from, std::size_t at, std::size_t bytes) {
  const char* p = static_cast<const char*>(from);
  for (std::size_t done = 0; done < bytes;) {
    const ssize_t w = pwrite(file.fd(), p + done, bytes - done, static_cast<off_t>(at + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return FileError("cannot write a document's index to a temporary file", errno);
    }
    done += static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace page_file

// ---- PageBuffer ----------------------------------------------------------------------

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      spill_(other.spill_),
      spill_dir_(std::move(other.spill_dir_)),
      file_(std::move(other.file_)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    // The old mapping must go while base_ and mapped_ still describe it.
    if (base_) munmap(base_, mapped_);
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    spill_ = other.spill_;
    spill_dir_ = std::move(other.spill_dir_);
    file_ = std::move(other.file_);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (base_) munmap(base_, mapped_);
}

// Faults in the pages around [from, to) ahead of use, widened to whole pages and cut at the
// capacity: 5000 to 9000 becomes 4096 to 12288. The result is ignored because a refusal only means
// that the pages fault in when first touched.
void PageBuffer::Populate(std::size_t from, std::size_t to) {
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
  from = from / kSmallPage * kSmallPage;
  to = std::min(RoundUp(to, kSmallPage), mapped_);
  if (base_ != nullptr && to > from) madvise(static_cast<char*>(base_) + from, to - from, MADV_POPULATE_WRITE);
}

// Size must be at least mapped_, since the whole old mapping is copied; Reserve calls this only to
// grow. Until the copy, the buffer is untouched, so a failure leaves it usable and the new file
// closes itself.
tools::Error PageBuffer::MoveToFile(std::size_t size) {
  auto file = TempFile::Create(spill_dir_);
  if (!file) return file.error();
  if (tools::Error err = Allocate(file->fd(), 0, size)) return err;
  void* p = MapShared(file->fd(), size);
  if (p == nullptr) return MapError(size, errno);
  if (base_ != nullptr) {
    std::memcpy(p, base_, mapped_);
    munmap(base_, mapped_);
  }
  // Counted before the move, which carries the count along with the descriptor.
  file->Count(size);
  file_ = std::move(*file);
  base_ = p;
  mapped_ = size;
  return {};
}

// Makes the capacity at least `bytes`, never smaller, and keeps the contents. On an error the old
// mapping stays in place.
tools::Error PageBuffer::Reserve(std::size_t bytes) {
  if (bytes <= mapped_) return {};
  // 5000 bytes become 8192, and 3 MiB become 4 MiB. From 2 MiB on, whole huge pages are reserved.
  const std::size_t size = RoundUp(bytes, bytes >= kHugePage ? kHugePage : kSmallPage);
  if (file_.valid()) {
    // The file must grow before the mapping does: touching a mapped page past the end of its file
    // raises SIGBUS.
    if (tools::Error err = Allocate(file_.fd(), mapped_, size)) return err;
    void* p = mremap(base_, mapped_, size, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return MapError(size, errno);
    file_.Count(size);
    base_ = p;
    mapped_ = size;
    return {};
  }
  // The rounded size decides, not the bytes asked for. This happens once, as later calls find
  // file_ valid and take the branch above.
  if (spill_ && size > kSpillBytes) return MoveToFile(size);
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
  // The cap keeps a huge announced length from being reserved up front; a document that really is
  // that long grows by doubling instead.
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
    // Growing before the read matters: a read given no room could return 0 and pass for the end of
    // the stream. Doubling keeps the number of moves small.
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

// The mapping keeps its address when its owner changes, so views into a mapped document survive
// the move.
DocumentBuffer::DocumentBuffer(DocumentBuffer&& other) noexcept
    : pages_(std::move(other.pages_)),
      file_(std::move(other.file_)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      size_(std::exchange(other.size_, 0)) {}

DocumentBuffer& DocumentBuffer::operator=(DocumentBuffer&& other) noexcept {
  if (this != &other) {
    if (mapping_) munmap(mapping_, mapped_);
    pages_ = std::move(other.pages_);
    file_ = std::move(other.file_);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

DocumentBuffer::~DocumentBuffer() {
  if (mapping_) munmap(mapping_, mapped_);
}

// Owns the file from here on: if mapping fails, doc closes it on the way out.
tools::Result<DocumentBuffer> DocumentBuffer::MapFile(TempFile file, std::size_t reserve) {
  DocumentBuffer doc;
  doc.file_ = std::move(file);
  if (tools::Error err = doc.Remap(reserve)) return tools::Fail(err);
  return doc;
}

// Makes the mapping at least `reserve` bytes long and leaves size_ alone. ReadAndParse calls it
// again before a second parse, when a document may have outgrown its first mapping.
tools::Error DocumentBuffer::Remap(std::size_t reserve) {
  const std::size_t size = RoundUp(std::max<std::size_t>(reserve, 1), kSmallPage);
  if (size <= mapped_) return {};
  // Only ever longer: the document's bytes are written by descriptor and a
  // shorter file would drop them.
  struct stat st {};
  if (fstat(file_.fd(), &st) != 0) return FileError("cannot read a temporary file's size", errno);
  // The added stretch is a hole that reads as zeros and takes no disk space until written. Those
  // zeros are what stops a parse after the document's last byte.
  if (static_cast<std::size_t>(st.st_size) < size && ftruncate(file_.fd(), static_cast<off_t>(size)) != 0)
    return FileError(tools::Sprintf("cannot make a temporary file %d bytes long", size), errno);
  // Read-only is enough, because bytes written with pwrite show up through a shared mapping of the
  // same file.
  void* p = mapping_ == nullptr ? MapShared(file_.fd(), size, PROT_READ)
                                : mremap(mapping_, mapped_, size, MREMAP_MAYMOVE);
  // Two failure values, because MapShared returns null and mremap returns MAP_FAILED.
  if (p == nullptr || p == MAP_FAILED) return MapError(size, errno);
  mapping_ = p;
  mapped_ = size;
  return {};
}

tools::Result<DocumentBuffer> DocumentBuffer::Copy(std::string_view bytes) {
  DocumentBuffer doc;
  // Newly reserved pages are zero, so the padding after the copied bytes needs no clearing, unlike
  // in ReadFrom, where a reader has had access to it.
  if (tools::Error err = doc.pages_.Reserve(bytes.size() + kPadding)) return tools::Fail(err);
  if (!bytes.empty()) std::memcpy(doc.pages_.data(), bytes.data(), bytes.size());
  doc.size_ = bytes.size();
  return doc;
}

}  // namespace internal::file_xml::plugin_service
