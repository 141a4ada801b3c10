#include <gtest/gtest.h>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace tools::rabbitmq {
namespace {

TEST(BrokerURL, PartsInsertedUnchanged) {
  struct Case {
    std::string user, password, host, port, vhost, want;
  } cases[] = {
      {"guest", "s3cret", "127.0.0.1", "5672", "", "amqp://guest:s3cret@127.0.0.1:5672/"},
      {"u", "p", "::1", "5672", "logs", "amqp://u:p@[::1]:5672/logs"},
      {"u", "p", "fe80::1%eth0", "1", "v", "amqp://u:p@[fe80::1%eth0]:1/v"},
      {"u%40x", "p%2Fq", "broker", "5672", "%2F", "amqp://u%40x:p%2Fq@broker:5672/%2F"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BrokerURL(c.user, c.password, c.host, c.port, c.vhost), c.want) << c.host;
}

TEST(ParseURI, DecodesAndDefaults) {
  struct Case {
    std::string url, host, user, password, vhost;
    int port;
  } cases[] = {
      {"amqp://guest:pw@127.0.0.1:5672/", "127.0.0.1", "guest", "pw", "/", 5672},
      {"amqp://guest:pw@127.0.0.1:5673/logs", "127.0.0.1", "guest", "pw", "logs", 5673},
      {"amqp://u%40x:p%2Fq@h:1/%2F", "h", "u@x", "p/q", "/", 1},
      {"amqp://u:p@[::1]:5672/", "::1", "u", "p", "/", 5672},
  };
  for (const auto& c : cases) {
    auto u = amqp::ParseURI(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->Vhost, c.vhost);
    EXPECT_EQ(u->Port, c.port);
  }
}

TEST(ParseURI, ErrorNeverRepeatsTheURL) {
  auto u = amqp::ParseURI("http://guest:topsecret@host:notaport/");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().What().find("topsecret"), std::string::npos);
}

}  // namespace
}  // namespace tools::rabbitmq
