/*
 * Opens a publisher for the fixed topic exchange on the given connection and wraps it in a
 * LogsPublisher; if that fails, the caller gets the wrapped error and no object.
 */
#include "tools/remote/logs-producer/logs_producer.hpp"

namespace tools::remote::logs_producer {

Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn) {
  auto p = rabbitmq::Publisher::NewPublisher(std::move(conn), {std::string(kExchange), "topic"},
                                             {rabbitmq::PublisherWithRetries(), rabbitmq::PublisherWithLogger({})});
  if (!p) return Fail(Wrap(p.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed"));
  return std::make_shared<LogsPublisher>(std::move(*p));
}

}  // namespace tools::remote::logs_producer
