#pragma once
// This service's constructor of the logs publisher, registered with the wiring.
#include <memory>

#include "tools/rabbitmq/connection.hpp"
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace internal::remote::logs_publisher {

// Fails with "logs_publisher NewLogsPublisher NewLogsPublisher failed: ...".
tools::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn);

}  // namespace internal::remote::logs_publisher
