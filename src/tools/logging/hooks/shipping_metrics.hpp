#pragma once
// The log shipping figures on the metrics exposition:
//   log_shipping_records_shipped_total   counter: records the broker confirmed
//   log_shipping_records_dropped_total   counter: records dropped before the broker had them
//   log_shipping_waiting_bytes{queue}    gauge: bytes waiting, queue "memory" or "disk"
//   log_shipping_broker_up               gauge: 1 while the shipping connection is up, else 0
// Read from ShippingStats at every collection; safe for concurrent use.
#include <memory>

#include "tools/logging/hooks/shipper.hpp"
#include "tools/middleware/prometheus/registry.hpp"

namespace tools::logging::hooks {

std::shared_ptr<middleware::prometheus::Collector> NewShippingCollector(
    const ShippingStats& stats = ShippingStats::Global());

}  // namespace tools::logging::hooks
