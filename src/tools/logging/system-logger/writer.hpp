#pragma once
// Destinations of formatted log lines.

#include <memory>
#include <string_view>

#include "tools/errors/error.hpp"

namespace tools::logging {

// Implementations must be safe for concurrent use; a line passed to one Write must
// not be interleaved with another's.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes `line` in full; an error when it could not be.
  virtual tools::Error Write(std::string_view line) = 0;
};

// Writes each line with one write(2) on a descriptor it does not own (continuing
// only when the system accepts part of it).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  tools::Error Write(std::string_view line) override;

 private:
  int fd_;
};

// A writer on standard output.
std::shared_ptr<Writer> NewStdoutWriter();

// Writes all of `data` to `fd`, retrying after interruptions and partial writes.
// The error text is that of errno.
tools::Error WriteAll(int fd, std::string_view data);

}  // namespace tools::logging
