/*
 * Checks reads, replacement, appending and key order on a table mixing string and integer values.
 */
#include "tools/rabbitmq/middlewares/headers_carrier.hpp"

#include <gtest/gtest.h>

namespace tools::rabbitmq::middlewares {
namespace {

TEST(HeadersCarrier, StringsOnly) {
  amqp::Table t{{"traceparent", std::string("00-abc")}, {"n", std::int64_t{7}}};
  HeadersCarrier c(t);
  EXPECT_EQ(c.Get("traceparent"), "00-abc");
  EXPECT_EQ(c.Get("n"), "");  // not a string
  EXPECT_EQ(c.Get("missing"), "");
  // Replaces the integer 7 in place, so "n" stays second and the table grows only with "baggage".
  c.Set("n", "x");
  c.Set("baggage", "k=v");
  EXPECT_EQ(c.Get("n"), "x");
  EXPECT_EQ(c.Keys(), (std::vector<std::string>{"traceparent", "n", "baggage"}));
  EXPECT_EQ(t.size(), 3u);
}

}  // namespace
}  // namespace tools::rabbitmq::middlewares
