#pragma once
// The process's structured logger. One global SystemLogger holds a reference to a
// base entry; set-up replaces that reference (atomically for concurrent readers) and
// changes the level and outputs of the one shared logger object in place, so
// entries derived earlier keep their fields but follow the new level and outputs.
//
// Before DefaultSystemLoggerInit the global has no outputs: records go nowhere.
// Levels are numbered as log.lvl: 0 panic ... 6 trace; a record is produced when
// its number is at most the configured level. All operations are thread-safe.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/logging/formatters/value.hpp"
#include "tools/logging/system-logger/entry.hpp"
#include "tools/logging/system-logger/log_ops.hpp"
#include "tools/logging/system-logger/logger.hpp"
#include "tools/logging/system-logger/output.hpp"
#include "tools/logging/system-logger/pipe_writer.hpp"
#include "tools/logging/system-logger/rotating_file_writer.hpp"
#include "tools/logging/system-logger/writer.hpp"

namespace tools::logging {

class SystemLogger final : public tools::ContextLogger, public LogOps<SystemLogger> {
 public:
  explicit SystemLogger(Entry base);
  SystemLogger(const SystemLogger&) = delete;
  SystemLogger& operator=(const SystemLogger&) = delete;

  using LogOps<SystemLogger>::Logf;
  using LogOps<SystemLogger>::Logln;

  // The current base entry; it stays valid after a later SetBase.
  std::shared_ptr<const Entry> Base() const;
  void SetBase(Entry base);

  // Plain operations forward to the base entry.
  Entry WithContext(const tools::Context& ctx) const { return Base()->WithContext(ctx); }
  Entry WithError(const tools::Error& err) const { return Base()->WithError(err); }
  Entry WithField(std::string key, formatters::Value value) const {
    return Base()->WithField(std::move(key), std::move(value));
  }
  Entry WithFields(const formatters::Fields& fields) const { return Base()->WithFields(fields); }
  Entry WithTime(Entry::TimePoint time) const { return Base()->WithTime(time); }
  Entry Dup() const { return Base()->Dup(); }
  tools::Result<std::string> Bytes() const { return Base()->Bytes(); }
  tools::Result<std::string> String() const { return Base()->String(); }
  bool HasCaller() const { return false; }
  std::shared_ptr<PipeWriter> Writer() const { return Base()->Writer(); }
  std::shared_ptr<PipeWriter> WriterLevel(tools::Level level) const {
    return Base()->WriterLevel(level);
  }

  bool IsLevelEnabled(tools::Level level) const { return Base()->IsLevelEnabled(level); }
  void LogMessage(tools::Level level, std::string message) const;

  // ContextLogger
  void LogWithCtx(const tools::Context& ctx, tools::Level level, std::string message) override;
  bool Enabled(tools::Level level) const override { return IsLevelEnabled(level); }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Entry> base_;
};

// The process-wide logger; components may keep its address.
SystemLogger& Global();

// A new shared logger object (level 4, no outputs, the formatter chain) and an entry
// on it without fields.
Entry New();

// Sets the level and the outputs (in order) of the global's shared logger object and
// returns the global's current base entry with "serviceName", "serviceVersion" ("1.0.0"
// when empty) and "instanceID" (decimal text) set. The global itself is left as it is.
Entry NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                      std::string_view service_version, std::uint32_t level,
                      std::vector<std::shared_ptr<Output>> outputs);

// First set-up: a rotating log file on `log_path` and standard output, both for
// every level, the program version (or "1.0.0"), instance id 0.
void DefaultSystemLoggerInit(const std::string& log_path, const std::string& service_name,
                             std::uint32_t level);

}  // namespace tools::logging
