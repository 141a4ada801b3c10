#pragma once
// The shared logger object: level, ordered outputs and formatter chain.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tools/logging/logger.hpp"
#include "tools/logging/formatters/entry.hpp"
#include "tools/logging/formatters/formatter.hpp"
#include "tools/logging/system-logger/output.hpp"

namespace tools::logging {

// Raised by a logging call at the panic level, after the record has been written.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(formatters::Entry record);
  const formatters::Entry& Record() const { return record_; }

 private:
  formatters::Entry record_;
};

// Thread-safe. The level and the output list may be replaced while other threads
// log; each record sees the level and the whole list of one moment.
class Logger {
 public:
  // Level 4 (info), no outputs, the default formatter chain.
  Logger();
  explicit Logger(std::unique_ptr<formatters::Formatter> formatter);

  // A record is produced when its level number is at most this; above 6 lets all through.
  std::uint32_t GetLevel() const { return level_.load(std::memory_order_relaxed); }
  void SetLevel(std::uint32_t level) { level_.store(level, std::memory_order_relaxed); }
  bool IsLevelEnabled(tools::Level level) const {
    return static_cast<std::uint32_t>(level) <= GetLevel();
  }

  // Replaces the output list; records are delivered to outputs in this order.
  void SetOutputs(std::vector<std::shared_ptr<Output>> outputs);
  std::vector<std::shared_ptr<Output>> Outputs() const;

  const formatters::Formatter& Formatter() const { return *formatter_; }

  // Delivers a record (level already checked) to the outputs that take its level,
  // in order, in the calling thread. The first output that fails ends the delivery
  // and "Failed to fire hook: <error>" goes to standard error. Never fails.
  void Deliver(formatters::Entry& record) const;

 private:
  struct Slot {
    std::shared_ptr<Output> output;
    std::uint32_t level_mask;  // bit n set: takes level n
  };
  using SlotList = std::vector<Slot>;

  std::shared_ptr<const SlotList> Snapshot() const;

  std::atomic<std::uint32_t> level_;
  mutable std::mutex mu_;
  std::shared_ptr<const SlotList> outputs_;
  std::unique_ptr<formatters::Formatter> formatter_;
};

}  // namespace tools::logging
