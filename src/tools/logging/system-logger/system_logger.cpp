#include "tools/logging/system-logger/system_logger.hpp"

#include "tools/concurrency/timer.hpp"

#include "tools/system/version.hpp"

namespace tools::logging {

SystemLogger::SystemLogger(Entry base) : base_(std::make_shared<const Entry>(std::move(base))) {}

std::shared_ptr<const Entry> SystemLogger::Base() const {
  std::lock_guard lk(mu_);
  return base_;
}

void SystemLogger::SetBase(Entry base) {
  auto next = std::make_shared<const Entry>(std::move(base));
  std::lock_guard lk(mu_);
  base_.swap(next);
  // The old entry is released outside the lock (when `next` goes out of scope).
}

void SystemLogger::LogMessage(tools::Level level, std::string message) const {
  Base()->LogMessage(level, std::move(message));
}

void SystemLogger::LogWithCtx(const tools::Context& ctx, tools::Level level, std::string message) {
  Base()->LogMessageWithCtx(ctx, level, std::move(message));
}

SystemLogger& Global() {
  // Outputs (the broker hook among them) use the relay and the timer thread
  // until the logger is destroyed at exit: make both first, so they go last.
  static const bool helpers_first = (tools::LogRelay::Global(), tools::TimerQueue::Global(), true);
  (void)helpers_first;
  static SystemLogger global(New());
  return global;
}

Entry New() {
  return Entry(std::make_shared<Logger>());
}

Entry NewSystemLogger(std::string_view service_name, std::uint64_t instance_id,
                      std::string_view service_version, std::uint32_t level,
                      std::vector<std::shared_ptr<Output>> outputs) {
  std::shared_ptr<const Entry> base = Global().Base();
  const std::shared_ptr<Logger>& logger = base->GetLogger();
  logger->SetLevel(level);
  logger->SetOutputs(std::move(outputs));
  return base->WithFields(
      {{"serviceName", service_name},
       {"serviceVersion", service_version.empty() ? std::string_view("1.0.0") : service_version},
       {"instanceID", std::to_string(instance_id)}});
}

void DefaultSystemLoggerInit(const std::string& log_path, const std::string& service_name,
                             std::uint32_t level) {
  std::vector<std::shared_ptr<Output>> outputs{NewWriterOutput(NewLogFileWriter(log_path)),
                                               NewWriterOutput(NewStdoutWriter())};
  Global().SetBase(
      NewSystemLogger(service_name, 0, ProgramVersionOrDefault(), level, std::move(outputs)));
}

}  // namespace tools::logging
