/*
 * Sends log lines to a descriptor: WriteAll loops over write(2), FdWriter adds its own context to
 * a failure, and NewStdoutWriter binds an FdWriter to standard output.
 */
#include "tools/logging/system-logger/writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tools::logging {

tools::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::Error::New(std::error_code(errno, std::generic_category()).message());
    }
    // If 4 of 10 bytes were accepted, the next turn offers the remaining 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tools::Error FdWriter::Write(std::string_view line) {
  return tools::Wrap(WriteAll(fd_, line), "tools logging FdWriter Write failed");
}

std::shared_ptr<Writer> NewStdoutWriter() {
  return std::make_shared<FdWriter>(STDOUT_FILENO);
}

}  // namespace tools::logging
