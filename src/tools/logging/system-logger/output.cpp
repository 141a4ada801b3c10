#include "tools/logging/system-logger/output.hpp"

#include <string>

namespace tools::logging {

std::vector<tools::Level> AllLevels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

WriterOutput::WriterOutput(std::shared_ptr<Writer> writer, std::vector<tools::Level> levels)
    : writer_(std::move(writer)), levels_(std::move(levels)) {}

tools::Error WriterOutput::Fire(const formatters::Formatter& formatter, formatters::Entry& record) {
  // One line buffer per thread saves an allocation per record; a writer that logs
  // from inside Write (re-entering here) gets a buffer of its own.
  thread_local std::string buffer;
  thread_local bool in_use = false;
  std::string local;
  std::string& line = in_use ? local : buffer;
  const bool owner = !in_use;
  in_use = true;
  line.clear();
  tools::Error err;
  if (auto r = formatter.FormatTo(record, line); !r)
    err = r.error();
  else
    err = writer_->Write(line);
  if (owner) {
    in_use = false;
    // Don't keep a huge buffer alive for the thread's lifetime after one large record.
    if (buffer.capacity() > 64 * 1024) std::string().swap(buffer);
  }
  return err;
}

std::shared_ptr<Output> NewWriterOutput(std::shared_ptr<Writer> writer,
                                        std::vector<tools::Level> levels) {
  return std::make_shared<WriterOutput>(std::move(writer), std::move(levels));
}

}  // namespace tools::logging
