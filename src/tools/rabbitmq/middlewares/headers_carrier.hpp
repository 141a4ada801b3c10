#pragma once
// A message header table seen as the trace propagator's carrier: Get gives a
// string value ("" when the key is absent or its value is not a string), Set
// stores a string value, Keys lists every key. Not thread-safe (one message).
#include <string>
#include <string_view>
#include <vector>

#include "tools/tracing/propagation.hpp"
#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq::middlewares {

class HeadersCarrier final : public trace::TextMapCarrier {
 public:
  explicit HeadersCarrier(amqp::Table& headers) : headers_(headers) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string value) override;
  std::vector<std::string> Keys() const override;

 private:
  amqp::Table& headers_;
};

}  // namespace tools::rabbitmq::middlewares
