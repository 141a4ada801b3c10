#pragma once
// A log file that is rotated by size. Before a write that would make the file larger
// than the maximum, the file is renamed to "<name>-<UTC time><ext>" (for example
// file-xml-2025-01-15T10-42-07.512.log) and a new one is started. Rotated files
// beyond the newest `max_backups`, or older than `max_age` by the time in their
// names, are then deleted and the others gzip-compressed to "<rotated>.gz", on a
// background thread that writers never wait for.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/logging/system-logger/writer.hpp"

namespace tools::logging {

struct RotatingFileOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The file; when empty, "<temp dir>/<program name>.log".
  std::string filename;
  // Largest size of one file, in bytes.
  std::uint64_t max_size_bytes = std::uint64_t{500} * 1024 * 1024;
  // Rotated files kept, newest first; 0 keeps them all.
  int max_backups = 3;
  // Rotated files older than this are deleted; zero keeps them regardless of age.
  std::chrono::hours max_age = std::chrono::days(28);
  bool compress = true;
  // Time source for rotated names and ages (called from the writer's threads);
  // the system clock when empty.
  Clock now;
};

// Thread-safe: writes are serialised. The file is opened at the first write,
// appending to an existing file; a missing directory is created and new files get
// owner-only read and write permission.
class RotatingFileWriter final : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file and finishes the clean-up already asked for.
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends `line`, rotating first when needed. A line longer than the maximum size
  // is refused with an error and nothing is written.
  tools::Error Write(std::string_view line) override;
  // Closes the file; the next write opens it again.
  tools::Error Close();
  // The path written to.
  const std::string& Filename() const { return options_.filename; }
  // Blocks until the clean-up and compression asked for so far have finished.
  void WaitForCleanup();

 private:
  std::chrono::system_clock::time_point Now() const;
  tools::Error OpenExistingOrNew(std::size_t write_len);
  tools::Error OpenNew();
  tools::Error Rotate();
  void CloseFile();
  void RequestCleanup();
  void CleanupLoop();
  void Cleanup();

  RotatingFileOptions options_;

  std::mutex mu_;  // guards the file
  int fd_ = -1;
  std::uint64_t size_ = 0;

  std::mutex cleanup_mu_;
  std::condition_variable cleanup_cv_;
  std::uint64_t cleanup_requested_ = 0;
  std::uint64_t cleanup_done_ = 0;
  bool stopping_ = false;
  std::thread cleanup_thread_;
};

// The log file writer with the service's settings: 500 MiB, 3 rotated files kept,
// 28 days, gzip, UTC names.
std::shared_ptr<RotatingFileWriter> NewLogFileWriter(std::string path);

}  // namespace tools::logging
