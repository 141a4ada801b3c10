/*
 * Stores log records in a vector under one mutex and wakes waiting tests when one is added.
 * Readers work on a copy from Lines or count under the lock, and the waiting methods all go
 * through WaitUntil.
 */
#include "tools/testing/logger.hpp"

#include <algorithm>

namespace tools::testing {

namespace {

// Takes no lock: its callers already hold mu_. An empty part matches every record.
std::size_t CountIn(const std::vector<RecordingLogger::Line>& lines, std::string_view part) {
  return static_cast<std::size_t>(std::ranges::count_if(
      lines, [&](const RecordingLogger::Line& l) { return l.message.find(part) != std::string::npos; }));
}

}  // namespace

std::string RecordingLogger::Line::Text() const { return std::string(LevelName(level)) + " " + message; }

// Runs before the members are destroyed, so a record delivered during the flush still finds them
// alive.
RecordingLogger::~RecordingLogger() { LogRelay::Global().Flush(); }

void RecordingLogger::LogWithCtx(const Context& ctx, Level level, std::string message) {
  if (mode_ == Mode::kQuiet) return;
  std::lock_guard lk(mu_);
  lines_.push_back(Line{level, std::move(message), ctx});
  changed_.notify_all();
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::vector<std::string> RecordingLogger::Texts() const {
  std::vector<std::string> out;
  for (const auto& l : Lines()) out.push_back(l.Text());
  return out;
}

std::vector<std::string> RecordingLogger::Messages() const {
  std::vector<std::string> out;
  // Lines returned a copy, so moving the messages out leaves lines_ intact.
  for (auto& l : Lines()) out.push_back(std::move(l.message));
  return out;
}

std::vector<std::string> RecordingLogger::Messages(Level level) const {
  std::vector<std::string> out;
  for (auto& l : Lines())
    if (l.level == level) out.push_back(std::move(l.message));
  return out;
}

std::size_t RecordingLogger::Count(std::string_view part) const {
  std::lock_guard lk(mu_);
  return CountIn(lines_, part);
}

void RecordingLogger::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

bool RecordingLogger::WaitUntil(const std::function<bool(const std::vector<Line>&)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate runs first on the records already there, so a past event returns at once. It
  // runs with mu_ held: calling this logger's locking methods from done would deadlock.
  return changed_.wait_for(lk, timeout, [&] { return done(lines_); });
}

bool RecordingLogger::WaitFor(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([n](const std::vector<Line>& lines) { return lines.size() >= n; }, timeout);
}

bool RecordingLogger::WaitForCount(std::string_view part, std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil([&](const std::vector<Line>& lines) { return CountIn(lines, part) >= n; }, timeout);
}

}  // namespace tools::testing
