#pragma once
// The broker output of the system logger: publishes each record's text line
// (exactly the log file's line) to the logs exchange with the routing key
// "logstash.<service>.system", and the second set-up of the system logger that
// adds it after the file and standard output.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/logging/system-logger/output.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::logging::hooks {

// A record whose request context holds a value under this key is not
// published. The hook puts it into the context it publishes with, so whatever
// logs during a publish reaches the file and standard output only.
inline constexpr std::string_view kLogsDisableKey = "log.context.logs.disable";

// Thread-safe: Fire runs in every logging thread; its fields never change.
class RabbitmqHook final : public Output {
 public:
  RabbitmqHook(std::shared_ptr<remote::logs_producer::LogsPublisher> publisher, std::string key);
  // All seven levels.
  std::vector<tools::Level> Levels() const override;
  // Publishes the record, waiting during a broker outage until it is back or
  // the record's context ends.
  tools::Error Fire(const formatters::Formatter& formatter, formatters::Entry& record) override;
  const std::string& Key() const { return key_; }
  remote::logs_producer::LogsPublisher& Publisher() { return *logsPublisher_; }

 private:
  std::shared_ptr<remote::logs_producer::LogsPublisher> logsPublisher_;
  std::string key_;
};

}  // namespace tools::logging::hooks

namespace tools::logging {

// The second set-up, once the service is registered: a new rotating log file on
// log_path, standard output and the broker hook on a new logs publisher, in this
// order, for every level; then the process-wide logger is set with the instance
// id. Throws std::runtime_error("Fail to initialize logPublisher, error: ...")
// when the logs publisher cannot be made; the first set-up then stays.
void InitializeSystemLogger(const std::string& log_path, const std::string& service_name, std::uint32_t level,
                            std::shared_ptr<rabbitmq::Connection> conn, std::uint64_t instance_id);

// Ends broker shipping at the end of a run, while the logger still exists: the
// hook leaves the outputs, its publisher stops (records waiting on the broker
// give up), and once the records in flight are done (at most `limit`) the hook
// and its publisher are destroyed here, not during static destruction where
// they would outlive the logger they log through. Does nothing when shipping
// never started.
void StopBrokerShipping(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tools::logging
