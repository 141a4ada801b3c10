#pragma once
// Temporary files of the exports. Each one is created exclusively and readable
// and writable by its owner only, and loses its name in the file system as soon
// as its owner closes it, or a fixed time after creation if that comes first: an
// open handle keeps working on the same data, and the space is given back when
// it is closed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/export-tools/writer.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/logging/logger.hpp"
#include "tools/concurrency/time_source.hpp"

namespace internal::export_tools {

namespace tmp_file_detail {
struct Removals;
}  // namespace tmp_file_detail

// "<op> <path>: <reason>" for the errno value err, the reason in lower case as
// the other file errors of the exports read.
::tools::Error PathError(std::string_view op, const std::string& path, int err);
// Writes all of data to fd (retrying short writes and EINTR); errors name path.
::tools::Error WriteAll(int fd, std::string_view data, const std::string& path);
// lseek on fd; errors name path. Returns the new position from the start.
::tools::Result<std::int64_t> SeekFd(int fd, std::int64_t offset, int whence, const std::string& path);

// How long a temporary file keeps its name.
inline constexpr std::chrono::minutes kTmpFileLifetime{5};

// An open file of the exports: written, repositioned and read back by its
// owner. Not thread-safe.
class File : public ::tools::ReadCloser, public Writer {
 public:
  // Moves the read and write position; whence is SEEK_SET, SEEK_CUR or SEEK_END.
  // Returns the new position from the start of the file.
  virtual ::tools::Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  // The full path the file was opened under (it may already be removed).
  virtual const std::string& Name() const = 0;
};

// An open temporary file. Closed by Close or on destruction, which also
// removes its name if it still has one.
class TmpFile : public File {};

// The source of temporary files. Implementations are safe for concurrent use.
class TmpFileCreator {
 public:
  virtual ~TmpFileCreator() = default;
  // A new, empty, open temporary file. Errors are wrapped in
  // "use_case - CreateTmpFile CreateTemp failed".
  virtual ::tools::Result<std::unique_ptr<TmpFile>> CreateTmpFile(const ::tools::Context& ctx) = 0;
};

// Temporary files in one directory, named with random decimal digits. Each name
// is removed when its file is closed (on the closing thread), or `lifetime` after
// creation on the timer thread of `time`, whichever comes first; the timer of
// a file closed earlier is cancelled, so nothing of it stays behind. The removal
// is logged with the context of the request that created the file: at info level
// "use_case - CreateTmpFile deleted file: <path>", or at error level
// "use_case - CreateTmpFile Remove failed: <error>".
//
// Destroying the service removes at once the names of files still open. logger
// and time must outlive the service. Thread-safe.
class TmpFiles final : public TmpFileCreator {
 public:
  // dir: the setting path.tmp_storage; empty means the system's temporary
  // directory ($TMPDIR, or /tmp), looked up at each creation.
  TmpFiles(std::string dir, ::tools::ContextLogger& logger, ::tools::TimeSource& time,
           std::chrono::steady_clock::duration lifetime = kTmpFileLifetime);
  ~TmpFiles() override;
  TmpFiles(const TmpFiles&) = delete;
  TmpFiles& operator=(const TmpFiles&) = delete;

  ::tools::Result<std::unique_ptr<TmpFile>> CreateTmpFile(const ::tools::Context& ctx) override;

 private:
  using Removals = tmp_file_detail::Removals;

  const std::string dir_;
  ::tools::TimeSource& time_;
  const std::chrono::steady_clock::duration lifetime_;
  // Shared with the timer callbacks and the open files, which may outlive the service.
  std::shared_ptr<Removals> removals_;
};

}  // namespace internal::export_tools
