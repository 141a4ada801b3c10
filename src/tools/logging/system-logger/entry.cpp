/*
 * Turns logging calls into records and hands them to the shared Logger. The With... methods change
 * a copy and return it, leaving the original as it was. A message passes the level check, becomes
 * a formatters::Entry in MakeRecord and goes to Logger::Deliver in the calling thread. Direct
 * calls take the path that raises at the panic level, while text from a pipe takes the one that
 * doesn't.
 */
#include "tools/logging/system-logger/entry.hpp"

#include <cstdio>
#include <cstdlib>

#include "tools/logging/system-logger/pipe_writer.hpp"

namespace tools::logging {

// Room for the fields the formatters add (userId, traceId, Datetime), so that they
// don't grow the copied field set.
constexpr std::size_t kAddedFields = 3;

// Streams are flushed first because std::_Exit need not write out buffered stdio data.
void ExitAfterFatal() {
  std::fflush(nullptr);
  std::_Exit(1);
}

Entry::Entry(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

Entry Entry::WithContext(const tools::Context& ctx) const {
  Entry e = *this;
  e.ctx_ = ctx;
  return e;
}

Entry Entry::WithError(const tools::Error& err) const {
  return WithField("error", err);
}

Entry Entry::WithField(std::string key, formatters::Value value) const {
  Entry e = *this;
  e.data_.Set(std::move(key), std::move(value));
  return e;
}

Entry Entry::WithFields(const formatters::Fields& fields) const {
  Entry e = *this;
  e.data_.Merge(fields);
  return e;
}

Entry Entry::WithTime(TimePoint time) const {
  Entry e = *this;
  e.time_ = time;
  return e;
}

// A null ctx means the entry's own context, which may be unset; otherwise *ctx replaces it for
// this record only.
formatters::Entry Entry::MakeRecord(tools::Level level, std::string message,
                                    const tools::Context* ctx) const {
  formatters::Entry record;
  // An entry with 2 fields asks for room for 5.
  record.data.reserve(data_.size() + kAddedFields);
  record.data = data_;
  record.time = time_ ? *time_ : std::chrono::system_clock::now();
  record.level = level;
  record.message = std::move(message);
  if (ctx)
    record.context = *ctx;
  else
    record.context = ctx_;
  return record;
}

void Entry::Emit(tools::Level level, std::string message, const tools::Context* ctx) const {
  if (!IsLevelEnabled(level)) return;
  // A local, modifiable record, because outputs may add fields to it and keep its formatted line
  // there.
  formatters::Entry record = MakeRecord(level, std::move(message), ctx);
  logger_->Deliver(record);
}

void Entry::EmitOrRaise(tools::Level level, std::string message, const tools::Context* ctx) const {
  if (!IsLevelEnabled(level)) return;
  formatters::Entry record = MakeRecord(level, std::move(message), ctx);
  logger_->Deliver(record);
  // Panic is level 0 and the configured level is unsigned, so the check above always lets it
  // through to this throw. The record is moved only after delivery and carries whatever the
  // outputs added.
  if (level == tools::Level::kPanic) throw PanicError(std::move(record));
}

void Entry::LogMessage(tools::Level level, std::string message) const {
  EmitOrRaise(level, std::move(message), nullptr);
}

void Entry::LogMessageWithCtx(const tools::Context& ctx, tools::Level level,
                              std::string message) const {
  EmitOrRaise(level, std::move(message), &ctx);
}

tools::Result<std::string> Entry::Bytes() const {
  // Formats a temporary record directly, past the level check and the outputs. Without a fixed
  // time, each call uses the current time.
  formatters::Entry record = MakeRecord(tools::Level::kInfo, std::string(), nullptr);
  return logger_->Formatter().Format(record);
}

std::shared_ptr<PipeWriter> Entry::Writer() const {
  return WriterLevel(tools::Level::kInfo);
}

std::shared_ptr<PipeWriter> Entry::WriterLevel(tools::Level level) const {
  // The callbacks run on the reader thread and may outlive this entry, so they capture a copy,
  // which also keeps the logger alive.
  Entry self = *this;
  // A fatal or panic line from the pipe is logged at its level but neither ends the
  // process nor raises: the reader thread has no caller to raise to.
  return NewPipeWriter(
      [self, level](std::string line) { self.Emit(level, std::move(line), nullptr); },
      [self](const tools::Error& err) {
        self.Emit(tools::Level::kError, Sprintf("Error while reading from Writer: %s", err),
                  nullptr);
      });
}

}  // namespace tools::logging
