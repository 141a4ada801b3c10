/*
 * Names the log levels and provides the default logger, which puts the local time before each
 * message and sends it to standard error. Level and context are ignored, so nothing is filtered by
 * severity.
 */
#include "tools/logger.hpp"

#include <unistd.h>

#include <ctime>

namespace tools {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic: return "panic";
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
    case Level::kTrace: return "trace";
  }
  return "unknown";
}

namespace {

class StdLogger final : public ContextLogger {
 public:
  void LogWithCtx(const Context&, Level, std::string message) override {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char prefix[32];
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(prefix, n);
    line += message;
    // A message that already ends in a newline gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per line keeps concurrent lines whole.
    [[maybe_unused]] auto r = ::write(STDERR_FILENO, line.data(), line.size());
  }
};

}  // namespace

ContextLogger& DefaultLogger() {
  // Built on the first call, which is thread-safe for a local static.
  static StdLogger logger;
  return logger;
}

}  // namespace tools
