#pragma once
// The context-aware logger interface every component logs through, and the
// process's plain default logger (one "YYYY/MM/DD hh:mm:ss message" line per
// record on standard error) used before the system logger exists.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/concurrency/context.hpp"
#include "tools/text/format.hpp"

namespace tools {

// Level numbers as configured by log.lvl: a record is written when its number is
// at most the configured one.
enum class Level : std::uint32_t { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Name written in records: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

// Implementations must be safe for concurrent use.
class ContextLogger {
 public:
  virtual ~ContextLogger() = default;

  // One record at `level` with the request context ctx (its span gives the trace id).
  virtual void LogWithCtx(const Context& ctx, Level level, std::string message) = 0;
  // False when records at `level` would be dropped (lets callers skip formatting).
  virtual bool Enabled(Level) const { return true; }

  template <class... A>
  void InfofWithCtx(const Context& ctx, std::string_view f, const A&... a) { Logf(ctx, Level::kInfo, f, a...); }
  template <class... A>
  void InfolnWithCtx(const Context& ctx, const A&... a) { Logln(ctx, Level::kInfo, a...); }
  template <class... A>
  void WarningfWithCtx(const Context& ctx, std::string_view f, const A&... a) { Logf(ctx, Level::kWarning, f, a...); }
  template <class... A>
  void WarninglnWithCtx(const Context& ctx, const A&... a) { Logln(ctx, Level::kWarning, a...); }
  template <class... A>
  void ErrorfWithCtx(const Context& ctx, std::string_view f, const A&... a) { Logf(ctx, Level::kError, f, a...); }
  template <class... A>
  void ErrorlnWithCtx(const Context& ctx, const A&... a) { Logln(ctx, Level::kError, a...); }
  template <class... A>
  void TracefWithCtx(const Context& ctx, std::string_view f, const A&... a) { Logf(ctx, Level::kTrace, f, a...); }
  template <class... A>
  void DebugfWithCtx(const Context& ctx, std::string_view f, const A&... a) { Logf(ctx, Level::kDebug, f, a...); }

 protected:
  template <class... A>
  void Logf(const Context& ctx, Level l, std::string_view f, const A&... a) {
    if (Enabled(l)) LogWithCtx(ctx, l, Sprintf(f, a...));
  }
  template <class... A>
  void Logln(const Context& ctx, Level l, const A&... a) {
    if (Enabled(l)) LogWithCtx(ctx, l, VJoinln({FmtArg(a)...}));
  }
};

// LogRelay: one thread that writes the records handed to it, for callers that
// must never wait on a logger (a backoff wait, the broker connection's watcher:
// the system logger may itself wait on the broker). At most kMaxPending records
// wait; beyond that a record is dropped and the drop is reported on standard
// error. Destroying the relay cancels the record in progress and joins the
// thread. Thread-safe.
class LogRelay {
 public:
  static constexpr std::size_t kMaxPending = 1024;
  // The process's relay, created on first use.
  static LogRelay& Global();
  LogRelay();
  ~LogRelay();
  LogRelay(const LogRelay&) = delete;
  LogRelay& operator=(const LogRelay&) = delete;
  // Queues one record for `logger` (which must outlive the relay's use of it).
  void Log(ContextLogger* logger, const Context& ctx, Level level, std::string message);
  // Blocks until every record queued so far has been written (tests).
  void Flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The plain default logger: writes "YYYY/MM/DD hh:mm:ss " (local time) and the
// message, with a line break added when missing, to standard error in one write.
ContextLogger& DefaultLogger();

}  // namespace tools
