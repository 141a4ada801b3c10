#pragma once
// The stand-in storage's files: storage names are paths relative to one
// directory, and nothing outside that directory is ever opened.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "tools/errors/error.hpp"
#include "platform-standin/common.hpp"

namespace platform_standin {

// "invalid path": an absolute name, a ".." segment or a NUL byte.
extern const Error ErrInvalidPath;
// "file not found": no regular file of that name inside the directory. Links
// that lead outside the directory are reported as this error too.
extern const Error ErrFileNotFound;

// An open regular file, closed on destruction. Movable, not copyable; not
// thread-safe.
class StoredFile {
 public:
  StoredFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  StoredFile(StoredFile&& o) noexcept : fd_(o.fd_), size_(o.size_) { o.fd_ = -1; }
  StoredFile& operator=(StoredFile&& o) noexcept;
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;
  ~StoredFile();

  // Size in bytes when opened.
  std::uint64_t Size() const { return size_; }
  // Up to n bytes into buf; 0 at the end of the file.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  int fd_;
  std::uint64_t size_;
};

// Opens the file named `name` ("/"-separated, relative) inside root, which must
// be a canonical directory path (see CanonicalDir). Fails with ErrInvalidPath or
// ErrFileNotFound (found with Is), or with the system's error when an existing
// file cannot be opened.
Result<StoredFile> OpenStored(const std::filesystem::path& root, std::string_view name);

// The canonical form of dir; an error when it is not an existing directory.
Result<std::filesystem::path> CanonicalDir(const std::filesystem::path& dir);

}  // namespace platform_standin
