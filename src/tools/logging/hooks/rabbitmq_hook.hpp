#pragma once
// The broker output of the system logger: each record's text line (exactly the
// log file's line) is published to the logs exchange with the routing key
// "logstash.<service>.system"; and the second set-up of the system logger that
// adds it after the file and standard output.
//
// Logging never waits on the broker: Fire hands the line to a Shipper (memory
// queue, then a spool on disk beside the log file) whose own thread publishes
// it with confirms. Records the broker has not confirmed survive outages and
// restarts in the spool; the next run ships them after its registration.
// Drops, a spool that cannot be written and folders taken over are each
// reported by a log line.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "tools/logging/hooks/shipper.hpp"
#include "tools/logging/system-logger/output.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::logging::hooks {

// A record whose request context holds a value under this key is not
// published (it still reaches the file and standard output).
inline constexpr std::string_view kLogsDisableKey = "log.context.logs.disable";

// Thread-safe: Fire runs in every logging thread and only queues the line.
class RabbitmqHook final : public Output {
 public:
  RabbitmqHook(std::shared_ptr<Shipper> shipper, std::shared_ptr<remote::logs_producer::LogsPublisher> publisher);
  // All seven levels.
  std::vector<tools::Level> Levels() const override;
  // Formats the record and hands the line to the shipper; never waits on the
  // broker. Fails only when the record cannot be formatted.
  tools::Error Fire(const formatters::Formatter& formatter, formatters::Entry& record) override;
  Shipper& GetShipper() { return *shipper_; }
  remote::logs_producer::LogsPublisher& Publisher() { return *logsPublisher_; }

 private:
  std::shared_ptr<Shipper> shipper_;
  std::shared_ptr<remote::logs_producer::LogsPublisher> logsPublisher_;
};

// The shipper's sink: the logs publisher, with confirms, under one routing
// key; each record is the body of one message without properties.
class PublisherSink final : public Sink {
 public:
  PublisherSink(std::shared_ptr<rabbitmq::Publisher> publisher, std::string key);
  std::size_t Offer(std::span<std::string> records) override;
  std::uint64_t ConfirmedThrough() const override { return publisher_->ConfirmedThrough(); }
  bool Up() const override { return publisher_->Ready(); }
  bool Gone() const override { return publisher_->Detached(); }
  const std::string& Key() const { return key_; }

 private:
  std::shared_ptr<rabbitmq::Publisher> publisher_;
  std::string key_;
};

// Where records wait for the broker: "<log file's stem>.spool" beside the log
// file; without a log file, "file-xml-log-spool" in the temporary storage
// folder (TMPDIR, then /tmp, when that is empty too). This is the base of the
// folder names: a process finding it held takes "<base>.1", "<base>.2", ...
// (see Spool::OpenFirstFree), and each ships what ended ones left in any of
// them.
std::filesystem::path SpoolDirFor(const std::string& log_path, const std::string& tmp_storage_path);

}  // namespace tools::logging::hooks

namespace tools::logging {

// The second set-up, once the service is registered: a new rotating log file on
// log_path, standard output and the broker hook on a new logs publisher, in this
// order, for every level; then the process-wide logger is set with the instance
// id. A record the file or standard output fails to take (a full disk) still
// goes to the broker; the failure is reported on standard error. The spool is the first of `spool_dir`,
// "<spool_dir>.1", "<spool_dir>.2",
// ... that no live process holds; records an earlier run left in it are
// shipped first, and those that ended processes left in the others are shipped
// too (at start and every 30 s). When no folder can be used, one warning line
// says why and records go to the broker from memory only. Throws
// std::runtime_error("Fail to initialize logPublisher, error: ...") only when
// the logs publisher cannot be made; the first set-up then stays.
void InitializeSystemLogger(const std::string& log_path, const std::string& service_name, std::uint32_t level,
                            std::shared_ptr<rabbitmq::Connection> conn, std::uint64_t instance_id,
                            const std::filesystem::path& spool_dir);

// Ends broker shipping at the end of a run, while the logger still exists: the
// hook leaves the outputs; the shipper keeps shipping for at most `drain` while
// the broker takes records, then leaves what is unconfirmed in the spool for
// the next run; the publisher closes. Returns within about drain + the
// publisher's close, whatever the broker does. Does nothing when shipping
// never started.
void StopBrokerShipping(std::chrono::milliseconds drain = std::chrono::seconds(2));

}  // namespace tools::logging
