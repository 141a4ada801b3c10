/*
 * Holds the output list and passes each record through it. SetOutputs swaps in a complete new
 * list, while Deliver and Outputs work on a snapshot, so a replacement never changes a list being
 * walked.
 */
#include "tools/logging/system-logger/logger.hpp"

#include <unistd.h>

#include "tools/text/format.hpp"
#include "tools/logging/system-logger/writer.hpp"

namespace tools::logging {

// The base class is initialized first, so it copies the message before the record is moved.
PanicError::PanicError(formatters::Entry record)
    : std::runtime_error(record.message), record_(std::move(record)) {}

Logger::Logger() : Logger(formatters::NewFormatterChain()) {}

Logger::Logger(std::unique_ptr<formatters::Formatter> formatter)
    : level_(static_cast<std::uint32_t>(Level::kInfo)),
      outputs_(std::make_shared<const SlotList>()),
      formatter_(std::move(formatter)) {}

void Logger::SetOutputs(std::vector<std::shared_ptr<Output>> outputs) {
  auto list = std::make_shared<SlotList>();
  list->reserve(outputs.size());
  for (auto& o : outputs) {
    std::uint32_t mask = 0;
    // An output taking panic (0) and error (2) gets mask 1 + 4 = 5.
    for (Level l : o->Levels()) mask |= 1u << static_cast<std::uint32_t>(l);
    list->push_back({std::move(o), mask});
  }
  std::lock_guard lk(mu_);
  outputs_ = std::move(list);
}

std::vector<std::shared_ptr<Output>> Logger::Outputs() const {
  std::vector<std::shared_ptr<Output>> out;
  for (const auto& slot : *Snapshot()) out.push_back(slot.output);
  return out;
}

std::shared_ptr<const Logger::SlotList> Logger::Snapshot() const {
  // The lock covers only the pointer copy; outputs then run without it, and the snapshot keeps
  // their slots alive.
  std::lock_guard lk(mu_);
  return outputs_;
}

void Logger::Deliver(formatters::Entry& record) const {
  const auto outputs = Snapshot();
  const auto level = static_cast<std::uint32_t>(record.level);
  // Shifting by 32 or more is undefined, so such a level gets bit 0 and matches no output.
  const std::uint32_t bit = level < 32 ? 1u << level : 0;
  for (const auto& slot : *outputs) {
    if ((slot.level_mask & bit) == 0) continue;
    if (tools::Error err = slot.output->Fire(*formatter_, record)) {
      [[maybe_unused]] auto ignored =
          WriteAll(STDERR_FILENO, Sprintf("Failed to fire hook: %v\n", err));
      break;
    }
  }
  // The primary output discards everything, so the line it would be given is not made.
}

}  // namespace tools::logging
