#pragma once
// Entry: the unit of logging. A reference to the shared logger object, a set of
// fields, an optional fixed time and an optional request context. Every record it
// logs copies its fields; derived entries copy them too, so an entry never changes
// after it is made and may be used from many threads at once.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/logging/formatters/entry.hpp"
#include "tools/logging/formatters/value.hpp"
#include "tools/logging/system-logger/log_ops.hpp"
#include "tools/logging/system-logger/logger.hpp"

namespace tools::logging {

class PipeWriter;

class Entry final : public tools::ContextLogger, public LogOps<Entry> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // An entry without fields on `logger` (never null).
  explicit Entry(std::shared_ptr<Logger> logger);

  using LogOps<Entry>::Logf;
  using LogOps<Entry>::Logln;

  const std::shared_ptr<Logger>& GetLogger() const { return logger_; }
  const formatters::Fields& Data() const { return data_; }
  const std::optional<TimePoint>& FixedTime() const { return time_; }
  const std::optional<tools::Context>& Ctx() const { return ctx_; }

  // Derived entries, each with its own copy of the fields.
  Entry WithContext(const tools::Context& ctx) const;
  // Adds the field "error".
  Entry WithError(const tools::Error& err) const;
  Entry WithField(std::string key, formatters::Value value) const;
  Entry WithFields(const formatters::Fields& fields) const;
  // Records of the derived entry carry `time` instead of the current time.
  Entry WithTime(TimePoint time) const;
  Entry Dup() const { return *this; }

  // The line of a message-less info record of this entry, as the outputs would get it.
  tools::Result<std::string> Bytes() const;
  tools::Result<std::string> String() const { return Bytes(); }
  // Caller reporting is off.
  bool HasCaller() const { return false; }

  // The writing end of a pipe whose text is logged by a reader thread, one record per
  // line, at info (Writer) or at `level`; see PipeWriter. Lines at the fatal or panic
  // level are logged at that level but neither end the process nor raise. A read
  // error is logged as "Error while reading from Writer: <error>".
  std::shared_ptr<PipeWriter> Writer() const;
  std::shared_ptr<PipeWriter> WriterLevel(tools::Level level) const;

  bool IsLevelEnabled(tools::Level level) const { return logger_->IsLevelEnabled(level); }
  // Logs one record with this entry's context. At the panic level it then raises
  // PanicError.
  void LogMessage(tools::Level level, std::string message) const;
  // The same with `ctx` as the record's context.
  void LogMessageWithCtx(const tools::Context& ctx, tools::Level level, std::string message) const;

  // ContextLogger
  void LogWithCtx(const tools::Context& ctx, tools::Level level, std::string message) override {
    LogMessageWithCtx(ctx, level, std::move(message));
  }
  bool Enabled(tools::Level level) const override { return IsLevelEnabled(level); }

 private:
  friend class SystemLogger;
  formatters::Entry MakeRecord(tools::Level level, std::string message,
                               const tools::Context* ctx) const;
  // Logs without raising at the panic level.
  void Emit(tools::Level level, std::string message, const tools::Context* ctx) const;
  void EmitOrRaise(tools::Level level, std::string message, const tools::Context* ctx) const;

  std::shared_ptr<Logger> logger_;
  formatters::Fields data_;
  std::optional<TimePoint> time_;
  std::optional<tools::Context> ctx_;
};

}  // namespace tools::logging
