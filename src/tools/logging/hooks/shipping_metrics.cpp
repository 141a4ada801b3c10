/*
 * Turns the shipper's running figures into four metric families for the Prometheus registry. The
 * collector keeps no figures of its own: it holds a reference to a ShippingStats and loads its
 * fields at each Collect. Names and help texts are shared constants, so what Describe announces
 * and what Collect returns stay the same.
 */
#include "tools/logging/hooks/shipping_metrics.hpp"

namespace tools::logging::hooks {

namespace prom = middleware::prometheus;

namespace {

constexpr const char* kShipped = "log_shipping_records_shipped_total";
constexpr const char* kDropped = "log_shipping_records_dropped_total";
constexpr const char* kWaiting = "log_shipping_waiting_bytes";
constexpr const char* kUp = "log_shipping_broker_up";

constexpr const char* kShippedHelp = "Log records the broker confirmed.";
constexpr const char* kDroppedHelp =
    "Log records dropped before the broker had them (past the spool's bound, memory full while the spool could not "
    "be written, spool files damaged from outside, records too long).";
constexpr const char* kWaitingHelp = "Bytes of log records waiting for the broker, by queue (memory or disk).";
constexpr const char* kUpHelp = "1 while the broker connection that ships the logs is up, else 0.";

class ShippingCollector final : public prom::Collector {
 public:
  explicit ShippingCollector(const ShippingStats& stats) : stats_(stats) {}

  std::vector<prom::Desc> Describe() const override {
    return {{kShipped, kShippedHelp, prom::MetricType::kCounter, {}, {}},
            {kDropped, kDroppedHelp, prom::MetricType::kCounter, {}, {}},
            {kWaiting, kWaitingHelp, prom::MetricType::kGauge, {}, {"queue"}},
            {kUp, kUpHelp, prom::MetricType::kGauge, {}, {}}};
  }

  // The fields are loaded one after another, not as one snapshot, so bytes moving from memory to
  // disk meanwhile can be missed or counted twice.
  Result<std::vector<prom::MetricFamily>> Collect() const override {
    auto one = [](const char* name, const char* help, prom::MetricType type, double v) {
      prom::MetricFamily f{name, help, type, {}};
      prom::Metric m;
      m.value = v;
      f.metrics.push_back(std::move(m));
      return f;
    };
    std::vector<prom::MetricFamily> out;
    out.push_back(one(kShipped, kShippedHelp, prom::MetricType::kCounter, static_cast<double>(stats_.shipped.load())));
    out.push_back(one(kDropped, kDroppedHelp, prom::MetricType::kCounter, static_cast<double>(stats_.dropped.load())));
    prom::MetricFamily waiting{kWaiting, kWaitingHelp, prom::MetricType::kGauge, {}};
    // Two samples of one family, told apart by the label that Describe declares; an empty queue is
    // still emitted as 0, so its series does not vanish.
    for (auto [queue, bytes] : {std::pair{"disk", stats_.disk_bytes.load()}, std::pair{"memory", stats_.memory_bytes.load()}}) {
      prom::Metric m;
      m.labels = {{"queue", queue}};
      m.value = static_cast<double>(bytes);
      waiting.metrics.push_back(std::move(m));
    }
    out.push_back(std::move(waiting));
    out.push_back(one(kUp, kUpHelp, prom::MetricType::kGauge, stats_.up.load() ? 1 : 0));
    return out;
  }

 private:
  // Not owned: the stats must outlive the collector, and so whoever still holds the shared_ptr to
  // it.
  const ShippingStats& stats_;
};

}  // namespace

std::shared_ptr<prom::Collector> NewShippingCollector(const ShippingStats& stats) {
  return std::make_shared<ShippingCollector>(stats);
}

}  // namespace tools::logging::hooks
