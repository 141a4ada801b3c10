#pragma once
// The record formatters: the key=value text line and the three wrappers that add
// "Datetime", "traceId" and "userId" before the line is written.
//
// Formatters hold no per-record state: one formatter may format different records
// from many threads at once. Formatting a record adds fields to that record, so
// one record must not be formatted by two threads at the same time.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.hpp"
#include "tools/logging/formatters/entry.hpp"

namespace tools::logging::formatters {

inline constexpr std::string_view kDatetimeKey = "Datetime";
inline constexpr std::string_view kTraceIdKey = "traceId";
inline constexpr std::string_view kUserIdKey = "userId";

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record's line to `out` (which is left as it was on error).
  virtual tools::Status FormatTo(Entry& entry, std::string& out) const = 0;
  // The record's line.
  tools::Result<std::string> Format(Entry& entry) const;
};

// The text line: `time="YYYY-MM-DD hh:mm:ss"` (local time), `logLevel=<name>`,
// `message=<message>` (left out when empty), then every field sorted by key, each
// pair separated by one space, ending with "\n". Field keys "time", "message" and
// "logLevel" are written as "fields.<key>". A value is written bare when it is empty
// or made only of ASCII letters, digits and - . _ / @ ^ +; otherwise quoted with
// escapes. Never fails.
class TextFormatter final : public Formatter {
 public:
  tools::Status FormatTo(Entry& entry, std::string& out) const override;
};

// Adds "Datetime": milliseconds since the Unix epoch (signed 64-bit) read from the
// clock, unless the record already has a "Datetime" field.
class WithDatetime final : public Formatter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `now` must be safe for concurrent calls; the system clock when empty.
  explicit WithDatetime(std::unique_ptr<Formatter> inner, Clock now = {});
  tools::Status FormatTo(Entry& entry, std::string& out) const override;

 private:
  std::unique_ptr<Formatter> inner_;
  Clock now_;
};

// Sets "traceId" to the 32 lower-case hex digits of the trace id of the span in the
// record's context; 32 zeros when there is no context or no span.
class WithTraceId final : public Formatter {
 public:
  explicit WithTraceId(std::unique_ptr<Formatter> inner);
  tools::Status FormatTo(Entry& entry, std::string& out) const override;

 private:
  std::unique_ptr<Formatter> inner_;
};

// Sets "userId" to the Id of the AuthenticationInfo stored in the record's context
// under "authenticationInfo"; adds nothing when there is none.
class WithUserId final : public Formatter {
 public:
  explicit WithUserId(std::unique_ptr<Formatter> inner);
  tools::Status FormatTo(Entry& entry, std::string& out) const override;

 private:
  std::unique_ptr<Formatter> inner_;
};

// WithUserId -> WithTraceId -> WithDatetime -> TextFormatter.
std::unique_ptr<Formatter> NewFormatterChain();

}  // namespace tools::logging::formatters
