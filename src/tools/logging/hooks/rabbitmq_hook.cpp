#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tools/text/format.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/system/version.hpp"

namespace tools::logging::hooks {

RabbitmqHook::RabbitmqHook(std::shared_ptr<Shipper> shipper,
                           std::shared_ptr<remote::logs_producer::LogsPublisher> publisher)
    : shipper_(std::move(shipper)), logsPublisher_(std::move(publisher)) {}

std::vector<tools::Level> RabbitmqHook::Levels() const { return AllLevels(); }

tools::Error RabbitmqHook::Fire(const formatters::Formatter& formatter, formatters::Entry& record) {
  if (record.context && record.context->Value(kLogsDisableKey)) return {};
  // The file output formatted this record already (its line is kept in the
  // record); the hook comes last, so it takes the line instead of a copy.
  if (record.line.empty()) {
    if (auto r = formatter.FormatTo(record, record.line); !r) {
      record.line.clear();
      return tools::Wrap(r.error(), "logs RabbitmqHook Fire Format failed");
    }
  }
  // A fatal or panic record ends the process right after the outputs: it goes
  // to disk now, and the next run ships it.
  if (record.level <= tools::Level::kFatal) {
    shipper_->EnqueueDurable(std::move(record.line));
  } else {
    shipper_->Enqueue(std::move(record.line));
  }
  record.line.clear();
  return {};
}

PublisherSink::PublisherSink(std::shared_ptr<rabbitmq::Publisher> publisher, std::string key)
    : publisher_(std::move(publisher)), key_(std::move(key)) {}

std::size_t PublisherSink::Offer(std::span<std::string> records) { return publisher_->TryPublish(key_, records); }

std::filesystem::path SpoolDirFor(const std::string& log_path, const std::string& tmp_storage_path) {
  if (!log_path.empty()) {
    const std::filesystem::path p(log_path);
    return p.parent_path() / (p.stem().string() + ".spool");
  }
  std::string dir = tmp_storage_path;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  }
  return std::filesystem::path(dir) / "file-xml-log-spool";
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
                            std::shared_ptr<rabbitmq::Connection> conn, std::uint64_t instance_id,
                            const std::filesystem::path& spool_dir) {
  // A log file that cannot be written (a full disk) or a standard output that
  // fails must not keep records from the broker.
  auto file = NewBestEffortOutput(NewWriterOutput(NewLogFileWriter(log_path)));
  auto out = NewBestEffortOutput(NewWriterOutput(NewStdoutWriter()));
  auto publisher = remote::logs_producer::NewLogsPublisher(std::move(conn));
  if (!publisher) throw std::runtime_error(Sprintf("Fail to initialize logPublisher, error: %s", publisher.error()));
  // Without a spool folder the records still go to the broker, from memory:
  // shipping is never a reason to end the run.
  auto spool = hooks::Spool::OpenFirstFree(spool_dir);
  const std::uint64_t left = spool ? (*spool)->PendingBytes() : 0;
  const std::string spool_path = spool ? (*spool)->Dir().string() : std::string();
  hooks::Shipper::Options opts;
  opts.on_drop = [](std::uint64_t dropped, const Error& why) {
    Global().WarningfWithCtx(tools::Context(), "log shipping: dropped %d records waiting for the broker: %v", dropped,
                             why);
  };
  opts.on_spool_state = [spool_path](const Error& spool_error) {
    if (spool_error) {
      Global().WarningfWithCtx(tools::Context(),
                               "log shipping: the spool %s cannot be written (%v): records wait in memory (at most "
                               "%d bytes) and go to the broker from there",
                               spool_path, spool_error, hooks::Shipper::kMaxMemoryBytes);
    } else {
      Global().InfofWithCtx(tools::Context(), "log shipping: the spool %s can be written again", spool_path);
    }
  };
  opts.adopt_base = spool_dir;
  opts.on_adopt = [](const std::filesystem::path& dir, std::uint64_t bytes, const Error& err) {
    if (err) {
      Global().WarningfWithCtx(tools::Context(), "log shipping: the spool folder %s a process that ended left: %v",
                               dir.string(), err);
    } else {
      Global().InfofWithCtx(tools::Context(),
                            "log shipping: %d bytes of records a process that ended left in %s are shipped", bytes,
                            dir.string());
    }
  };
  auto sink = std::make_shared<hooks::PublisherSink>((*publisher)->PublisherPtr(),
                                                     Sprintf("logstash.%s.system", service_name));
  auto shipper =
      std::make_shared<hooks::Shipper>(spool ? std::move(*spool) : nullptr, std::move(sink), std::move(opts));
  auto hook = std::make_shared<hooks::RabbitmqHook>(std::move(shipper), *publisher);
  // The old and new entries share one logger: the hook joins its outputs only
  // once the entry with the instance id is in place, so that no record reaches
  // the broker with the fields of the entry before it.
  Entry base = NewSystemLogger(service_name, instance_id, ProgramVersionOrDefault(), level, {file, out});
  Global().SetBase(base);
  base.GetLogger()->SetOutputs({file, out, hook});
  {
    std::lock_guard lk(shipping_mu);
    shipping = hook;
  }
  if (!spool) {
    Global().WarningfWithCtx(tools::Context(),
                             "log shipping: no spool folder can be used (%v): records go to the broker from memory "
                             "only (at most %d bytes wait there) and none outlive the process",
                             spool.error(), hooks::Shipper::kMaxMemoryBytes);
  } else if (left > 0) {
    Global().InfofWithCtx(tools::Context(), "log shipping: %d bytes of records an earlier run left in %s are shipped first",
                          left, spool_path);
  }
}

void StopBrokerShipping(std::chrono::milliseconds drain) {
  std::shared_ptr<hooks::RabbitmqHook> hook;
  {
    std::lock_guard lk(shipping_mu);
    hook = shipping.lock();
    shipping.reset();
  }
  if (!hook) return;
  const auto logger = Global().Base()->GetLogger();
  auto outputs = logger->Outputs();
  std::erase(outputs, std::static_pointer_cast<Output>(hook));
  logger->SetOutputs(std::move(outputs));
  // Records still being delivered hold the hook through their output list;
  // they are done in microseconds, unless an output before the hook is stuck
  // (a stalled standard output): then the shipper stops without them.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (hook.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  hook->GetShipper().Stop(drain);
  (void)hook->Publisher().Close();  // the publisher is done for good; a failed channel close changes nothing
}

}  // namespace tools::logging
