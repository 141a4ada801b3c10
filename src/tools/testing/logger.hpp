#pragma once
// The logger double of the test binaries: keeps every record it is given (its
// level, its message as the component formatted it, and its context) so that a
// test can read or wait for them. Quiet, it drops every record. For tests only:
// linked by test binaries through tools_testing, never by the service.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"
#include "tools/testing/eventually.hpp"

namespace tools::testing {

// Thread-safe: components log from threads of their own and the log relay.
class RecordingLogger final : public ContextLogger {
 public:
  struct Line {
    Level level;
    std::string message;  // as logged (a trailing line break is kept)
    Context ctx;
    // "<level> <message>", e.g. "error read failed: file not found".
    std::string Text() const;
  };
  enum class Mode { kRecord, kQuiet };
  static constexpr auto kDefaultWait = kMaxTestWait;

  explicit RecordingLogger(Mode mode = Mode::kRecord) : mode_(mode) {}
  // Waits for the records already handed to the process's log relay (a backoff
  // or a temporary file logs through it), which must not reach a dead logger.
  ~RecordingLogger() override;
  RecordingLogger(const RecordingLogger&) = delete;
  RecordingLogger& operator=(const RecordingLogger&) = delete;

  void LogWithCtx(const Context& ctx, Level level, std::string message) override;

  // Every record so far, oldest first.
  std::vector<Line> Lines() const;
  // Each record as Line::Text().
  std::vector<std::string> Texts() const;
  // Each record's message alone.
  std::vector<std::string> Messages() const;
  // The messages of the records at `level` only.
  std::vector<std::string> Messages(Level level) const;
  // How many records have a message containing `part`.
  std::size_t Count(std::string_view part) const;
  void Clear();

  // Waits up to `timeout` until `done` holds for the records; whether it did.
  bool WaitUntil(const std::function<bool(const std::vector<Line>&)>& done,
                 std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits for at least n records.
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;
  // Waits for at least n records whose message contains `part`.
  bool WaitForCount(std::string_view part, std::size_t n, std::chrono::milliseconds timeout = kDefaultWait) const;

 private:
  const Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;  // guarded by mu_
};

}  // namespace tools::testing
