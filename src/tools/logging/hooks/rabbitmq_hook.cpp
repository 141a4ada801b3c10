#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/format.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/version.hpp"

namespace tools::logging::hooks {

namespace {
struct LogsDisabled {};
}  // namespace

RabbitmqHook::RabbitmqHook(std::shared_ptr<remote::logs_producer::LogsPublisher> publisher, std::string key)
    : logsPublisher_(std::move(publisher)), key_(std::move(key)) {}

std::vector<tools::Level> RabbitmqHook::Levels() const { return AllLevels(); }

tools::Error RabbitmqHook::Fire(const formatters::Formatter& formatter, formatters::Entry& record) {
  if (record.context && record.context->Value(kLogsDisableKey)) return {};
  rabbitmq::Message msg;
  // The file output formatted this record already; formatting again gives the
  // same line, because the fields it added (the time among them) stay.
  if (auto r = formatter.FormatTo(record, msg.Body); !r)
    return tools::Wrap(r.error(), "logs RabbitmqHook Fire Format failed");
  const tools::Context base = record.context ? *record.context : tools::Context();
  const tools::Context ctx = base.WithValue(std::string(kLogsDisableKey), LogsDisabled{});
  if (tools::Error err = logsPublisher_->Publish(ctx, key_, false, false, std::move(msg)))
    return tools::Wrap(err, "logs RabbitmqHook Fire Publish failed");
  return {};
}

}  // namespace tools::logging::hooks

namespace tools::logging {

namespace {
std::mutex shipping_mu;
// The installed hook, for StopBrokerShipping. Not an owner: the logger's
// outputs own it, so it never outlives the logger in static destruction.
std::weak_ptr<hooks::RabbitmqHook> shipping;
}  // namespace

void InitializeSystemLogger(const std::string& log_path, const std::string& service_name, std::uint32_t level,
                            std::shared_ptr<rabbitmq::Connection> conn, std::uint64_t instance_id) {
  auto file = NewWriterOutput(NewLogFileWriter(log_path));
  auto out = NewWriterOutput(NewStdoutWriter());
  auto publisher = remote::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher) throw std::runtime_error(Sprintf("Fail to initialize logPublisher, error: %s", publisher.error()));
  auto hook = std::make_shared<hooks::RabbitmqHook>(*publisher, Sprintf("logstash.%s.system", service_name));
  // The old and new entries share one logger: the hook joins its outputs only
  // once the entry with the instance id is in place, so that no record reaches
  // the broker with the fields of the entry before it.
  Entry base = NewSystemLogger(service_name, instance_id, ProgramVersionOrDefault(), level, {file, out});
  Global().SetBase(base);
  base.GetLogger()->SetOutputs({file, out, hook});
  std::lock_guard lk(shipping_mu);
  shipping = hook;
}

void StopBrokerShipping(std::chrono::milliseconds limit) {
  std::shared_ptr<hooks::RabbitmqHook> hook;
  {
    std::lock_guard lk(shipping_mu);
    hook = shipping.lock();
    shipping.reset();
  }
  if (!hook) return;
  const auto& logger = Global().Base()->GetLogger();
  auto outputs = logger->Outputs();
  std::erase(outputs, std::static_pointer_cast<Output>(hook));
  logger->SetOutputs(std::move(outputs));
  (void)hook->Publisher().Close();  // the publisher is done for good; a failed channel close changes nothing
  // Records still inside Fire hold the hook through their output list.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (hook.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace tools::logging
