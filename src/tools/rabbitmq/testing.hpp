#pragma once
// Test helpers: the private broker node that scripts/test.sh starts, found
// through FILEXML_TEST_BROKER ("127.0.0.1:PORT"), and control of that node
// (outages, forced closes) through scripts/rabbitmq-node.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace tools::rabbitmq::testing {

// The node's address; the calling test fails with the reason when it is unset.
inline std::string BrokerAddress() {
  const char* a = std::getenv("FILEXML_TEST_BROKER");
  if (!a || !*a) {
    ADD_FAILURE() << "FILEXML_TEST_BROKER is not set: run the tests through scripts/test.sh, which starts a "
                     "private RabbitMQ node, or start one with scripts/rabbitmq-node.sh start and export its address";
    return "127.0.0.1:1";
  }
  return a;
}

inline std::string BrokerURL(const std::string& password = "guest", const std::string& vhost = "") {
  return "amqp://guest:" + password + "@" + BrokerAddress() + "/" + vhost;
}

// A reconnecting connection to the node that logs nothing.
inline std::shared_ptr<Connection> Connect(const std::string& url = BrokerURL()) {
  auto first = amqp::Connection::Dial(Context(), url);
  EXPECT_TRUE(first) << first.error().What();
  return Connection::NewConnection(
      first ? *first : nullptr, [url](const Context& ctx) { return amqp::Connection::Dial(ctx, url); },
      {ConnectionWithLogger({NopLogger(), nullptr})});
}

// rabbitmqctl against the node; true when it succeeded.
inline bool Ctl(const std::string& args) {
  const std::string cmd = std::string(FILEXML_SOURCE_DIR) + "/scripts/rabbitmq-node.sh ctl " + BrokerAddress() + " " +
                          args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

inline void StopBroker() { ASSERT_TRUE(Ctl("stop_app")); }
inline void StartBroker() { ASSERT_TRUE(Ctl("start_app")); }
// Closes every client connection from the broker's side.
inline void ForceCloseConnections() { ASSERT_TRUE(Ctl("close_all_connections test")); }

// Polls cond every 10 ms until it holds or the limit passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Descriptors open in this process (leak checks).
inline int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

}  // namespace tools::rabbitmq::testing
