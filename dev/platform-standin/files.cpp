/*
 * Resolves storage names to open regular files below one root directory. OpenStored first checks
 * the name as text, then resolves its links and compares the result with root, and at last opens
 * it and checks its type on the descriptor itself. Root has to come from CanonicalDir, because
 * that comparison is purely lexical. The descriptor then belongs to a StoredFile, which hands it
 * on when moved and closes it at the end.
 */
#include "platform-standin/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace platform_standin {

namespace fs = std::filesystem;

const Error ErrInvalidPath = Error::New("invalid path");
const Error ErrFileNotFound = Error::New("file not found");

namespace {

Error SystemError(std::string_view op, const fs::path& p, int err) {
  return Error::New(std::string(op) + " " + p.string() + ": " + std::strerror(err));
}

// Rejects names that could leave the directory before the file system is asked.
Error CheckName(std::string_view name) {
  // A NUL would cut the path short at c_str(), and joining an absolute name to root would discard
  // root.
  if (name.find('\0') != std::string_view::npos || (!name.empty() && name.front() == '/'))
    return ErrInvalidPath;
  std::size_t start = 0;
  // "sub/../a.xml" yields "sub", then "..", and is refused; "a..b" passes, as whole segments are
  // compared.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return ErrInvalidPath;
    start = end + 1;
  }
  return {};
}

}  // namespace

StoredFile& StoredFile::operator=(StoredFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    size_ = o.size_;
    // -1 marks o as empty, so its destructor does not close the descriptor a second time.
    o.fd_ = -1;
  }
  return *this;
}

StoredFile::~StoredFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> StoredFile::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Fail(Error::New(std::string("read: ") + std::strerror(errno)));
  }
}

Result<fs::path> CanonicalDir(const fs::path& dir) {
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  if (ec) return Fail(Error::New(dir.string() + ": " + ec.message()));
  if (!fs::is_directory(canon, ec)) return Fail(Error::New(dir.string() + ": not a directory"));
  return canon;
}

Result<StoredFile> OpenStored(const fs::path& root, std::string_view name) {
  if (Error err = CheckName(name)) return Fail(err);
  if (name.empty()) return Fail(ErrFileNotFound);

  // Links are followed once here, and the result must still lie inside root.
  std::error_code ec;
  const fs::path real = fs::canonical(root / fs::path(name), ec);
  if (ec) return Fail(ErrFileNotFound);
  // A target beside root gives "../outside/secret.txt"; root itself gives "." and passes here, to
  // be refused below as no regular file.
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..")
    return Fail(Wrap(ErrFileNotFound, "link leads outside the files directory"));

  // real holds no links any more; O_NOFOLLOW refuses one put there since, and
  // O_NONBLOCK keeps a FIFO from stalling the open (it is refused below).
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return Fail(ErrFileNotFound);
    return Fail(SystemError("open", real, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("stat", real, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(ErrFileNotFound);
  }
  return StoredFile(fd, static_cast<std::uint64_t>(st.st_size));
}

}  // namespace platform_standin
