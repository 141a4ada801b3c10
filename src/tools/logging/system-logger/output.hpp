#pragma once
// Outputs of the system logger: where each record goes after the level check.

#include <memory>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/logging/formatters/entry.hpp"
#include "tools/logging/formatters/formatter.hpp"
#include "tools/logging/system-logger/writer.hpp"

namespace tools::logging {

// One output. Called from every logging thread at once, so implementations must be
// safe for concurrent use.
class Output {
 public:
  virtual ~Output() = default;
  // The levels whose records this output takes; read once, when the output is installed.
  virtual std::vector<tools::Level> Levels() const = 0;
  // Delivers one record. `formatter` is the logger's formatter chain; formatting adds
  // fields to `record`, which later outputs of the same record then see.
  virtual tools::Error Fire(const formatters::Formatter& formatter, formatters::Entry& record) = 0;
};

// All seven levels, panic to trace.
std::vector<tools::Level> AllLevels();

// Formats each record and writes the line to the writer with one Write.
class WriterOutput final : public Output {
 public:
  WriterOutput(std::shared_ptr<Writer> writer, std::vector<tools::Level> levels);
  std::vector<tools::Level> Levels() const override { return levels_; }
  tools::Error Fire(const formatters::Formatter& formatter, formatters::Entry& record) override;

 private:
  std::shared_ptr<Writer> writer_;
  std::vector<tools::Level> levels_;
};

std::shared_ptr<Output> NewWriterOutput(std::shared_ptr<Writer> writer,
                                        std::vector<tools::Level> levels = AllLevels());

// Delivers each record to `output`; when that fails, the error goes to
// standard error ("Failed to fire hook: <error>", as the logger reports a
// failed output) and is not returned, so the outputs after it still get the
// record. For an output whose failure (a full disk under the log file) must
// not keep the record from the others. Thread-safe as `output` is.
std::shared_ptr<Output> NewBestEffortOutput(std::shared_ptr<Output> output);

}  // namespace tools::logging
