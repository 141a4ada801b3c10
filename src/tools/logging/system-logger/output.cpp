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
  // The file and standard output (and the broker hook after them) share one
  // formatting of the record.
  if (record.line.empty()) {
    if (auto r = formatter.FormatTo(record, record.line); !r) {
      record.line.clear();
      return r.error();
    }
  }
  return writer_->Write(record.line);
}

std::shared_ptr<Output> NewWriterOutput(std::shared_ptr<Writer> writer,
                                        std::vector<tools::Level> levels) {
  return std::make_shared<WriterOutput>(std::move(writer), std::move(levels));
}

}  // namespace tools::logging
