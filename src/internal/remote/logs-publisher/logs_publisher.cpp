/*
 * Passes the connection on to the library's constructor and returns its publisher unchanged, or
 * its error with this layer's prefix in front.
 */
#include "internal/remote/logs-publisher/logs_publisher.hpp"

namespace internal::remote::logs_publisher {

tools::Result<std::shared_ptr<tools::remote::logs_producer::LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<tools::rabbitmq::Connection> conn) {
  auto p = tools::remote::logs_producer::NewLogsPublisher(std::move(conn));
  if (!p) return tools::Fail(tools::Wrap(p.error(), "logs_publisher NewLogsPublisher NewLogsPublisher failed"));
  return p;
}

}  // namespace internal::remote::logs_publisher
