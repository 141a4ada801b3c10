/*
 * Writes log records to standard error, and runs a background thread that passes queued records on
 * to a logger. LogRelay::Log only appends under the mutex; State::Loop takes records in order and
 * calls their logger with the mutex released, so callers don't wait for that logger. The relay
 * thread and Flush wait on the same condition variable, so wakeups go to all waiters. The
 * destructor discards waiting records, cancels the current one and joins the thread.
 */
#include "tools/logging/logger.hpp"

#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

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
    // A four-digit year gives 20 characters plus the terminator, which fits in 32 bytes; n leaves
    // the terminator out.
    size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line(prefix, n);
    line += message;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per line keeps concurrent lines whole.
    [[maybe_unused]] auto r = ::write(STDERR_FILENO, line.data(), line.size());
  }
};

}  // namespace

struct LogRelay::State {
  struct Record {
    ContextLogger* logger;
    Context ctx;
    Level level;
    std::string message;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Record> queue;
  std::uint64_t queued = 0, written = 0, dropped = 0;
  bool stop = false;
  CancelFunc cancel_current;  // ends the record being written
  std::thread thread;

  void Loop() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stop || !queue.empty(); });
      // The wait ends for stop or for a queued record, so an empty queue here means stop.
      if (queue.empty()) return;
      Record r = std::move(queue.front());
      queue.pop_front();
      // The record keeps its values and span; the relay can still end it.
      auto [ctx, cancel] = WithCancel(r.ctx);
      cancel_current = cancel;
      // Taken and reset in one step under the mutex: three refused records are reported once as 3,
      // and later ones count from 0.
      const std::uint64_t lost = std::exchange(dropped, 0);
      lk.unlock();
      if (lost > 0) {
        const std::string note = "log relay: " + std::to_string(lost) + " records dropped\n";
        [[maybe_unused]] auto w = ::write(STDERR_FILENO, note.data(), note.size());
      }
      r.logger->LogWithCtx(ctx, r.level, std::move(r.message));
      cancel();
      lk.lock();
      // Cleared under the mutex, so the destructor finds either the running record's cancel
      // function or none.
      cancel_current = nullptr;
      ++written;
      cv.notify_all();
    }
  }
};

LogRelay& LogRelay::Global() {
  static LogRelay relay;
  return relay;
}

LogRelay::LogRelay() : state_(std::make_unique<State>()) {
  // The thread holds a bare State pointer, so state_ must exist before it starts and outlive the
  // join.
  state_->thread = std::thread([s = state_.get()] { s->Loop(); });
}

LogRelay::~LogRelay() {
  {
    std::lock_guard lk(state_->mu);
    state_->stop = true;
    state_->queue.clear();
    if (state_->cancel_current) state_->cancel_current();
  }
  state_->cv.notify_all();
  state_->thread.join();
}

void LogRelay::Log(ContextLogger* logger, const Context& ctx, Level level, std::string message) {
  if (!logger || !logger->Enabled(level)) return;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stop) return;
    if (state_->queue.size() >= kMaxPending) {
      ++state_->dropped;
      return;
    }
    state_->queue.push_back({logger, ctx, level, std::move(message)});
    ++state_->queued;
  }
  state_->cv.notify_all();
}

void LogRelay::Flush() {
  std::unique_lock lk(state_->mu);
  // With 5 queued and 3 written, the wait ends at 5; records queued meanwhile don't extend it, and
  // stopping ends it early.
  const std::uint64_t target = state_->queued;
  state_->cv.wait(lk, [&] { return state_->written >= target || state_->stop; });
}

ContextLogger& DefaultLogger() {
  static StdLogger logger;
  return logger;
}

}  // namespace tools
