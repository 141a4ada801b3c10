#include "tools/logging/system-logger/output.hpp"

#include <unistd.h>

#include <string>

#include "tools/text/format.hpp"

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

namespace {

class BestEffortOutput final : public Output {
 public:
  explicit BestEffortOutput(std::shared_ptr<Output> output) : output_(std::move(output)) {}
  std::vector<tools::Level> Levels() const override { return output_->Levels(); }
  tools::Error Fire(const formatters::Formatter& formatter, formatters::Entry& record) override {
    if (tools::Error err = output_->Fire(formatter, record)) {
      // Standard error is the last place left to say so; if that fails too, nothing is.
      (void)WriteAll(STDERR_FILENO, Sprintf("Failed to fire hook: %v\n", err));
    }
    return {};
  }

 private:
  std::shared_ptr<Output> output_;
};

}  // namespace

std::shared_ptr<Output> NewBestEffortOutput(std::shared_ptr<Output> output) {
  return std::make_shared<BestEffortOutput>(std::move(output));
}

}  // namespace tools::logging
