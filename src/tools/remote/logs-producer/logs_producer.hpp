#pragma once
// The logs publisher: a Publisher fixed to the topic exchange "logstash"
// (not durable, not auto-deleted, not internal, waiting for the broker, no
// arguments), with retries and no log lines of its own. The service declares
// no queue: the log collector binds its own. Thread-safe.
#include <memory>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/publisher.hpp"

namespace tools::remote::logs_producer {

inline constexpr std::string_view kExchange = "logstash";

class LogsPublisher {
 public:
  explicit LogsPublisher(std::shared_ptr<rabbitmq::Publisher> publisher) : publisher_(std::move(publisher)) {}
  [[nodiscard]] Error Publish(const Context& ctx, const std::string& key, bool mandatory, bool immediate,
                              rabbitmq::Message msg) {
    return publisher_->Publish(ctx, key, mandatory, immediate, std::move(msg));
  }
  bool Broken() const { return publisher_->Broken(); }
  [[nodiscard]] Error Close() { return publisher_->Close(); }
  rabbitmq::Publisher& Publisher() { return *publisher_; }
  const std::shared_ptr<rabbitmq::Publisher>& PublisherPtr() const { return publisher_; }

 private:
  std::shared_ptr<rabbitmq::Publisher> publisher_;
};

// Fails with "tools logs_producer NewLogsPublisher LogsPublisher failed: ..."
// when the channel cannot be opened or the exchange declaration is refused.
Result<std::shared_ptr<LogsPublisher>> NewLogsPublisher(std::shared_ptr<rabbitmq::Connection> conn);

}  // namespace tools::remote::logs_producer
