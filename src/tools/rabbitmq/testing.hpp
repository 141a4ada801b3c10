#pragma once
// Test helpers: the private broker node that scripts/test.sh starts, found
// through FILEXML_TEST_BROKER ("127.0.0.1:PORT"), and control of that node
// (outages, forced closes, a paused VM, its queue and connection lists) through
// scripts/rabbitmq-node.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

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

// A reconnecting connection to the node whose every dial uses `options`; it
// logs to `logger` (nothing by default) and waits between redials on `time`.
// `dials`, when given, counts the redials (the first dial is not one).
inline std::shared_ptr<Connection> Connect(const std::string& url = BrokerURL(), amqp::DialOptions options = {},
                                           tools::ContextLogger* logger = NopLogger(),
                                           TimeSource& time = RealTimeSource(),
                                           std::shared_ptr<std::atomic<int>> dials = nullptr) {
  auto first = amqp::Connection::Dial(Context(), url, options);
  EXPECT_TRUE(first) << first.error().What();
  return Connection::NewConnection(
      first ? *first : nullptr,
      [url, options, dials](const Context& ctx) {
        if (dials) ++*dials;
        return amqp::Connection::Dial(ctx, url, options);
      },
      {ConnectionWithLogger({logger, nullptr}), ConnectionWithTime(time)});
}

// scripts/rabbitmq-node.sh COMMAND ADDRESS ARGS...; its standard output, or
// nothing when it failed.
inline std::optional<std::string> Node(const std::string& command, const std::string& args = "") {
  const std::string cmd = std::string(FILEXML_SOURCE_DIR) + "/scripts/rabbitmq-node.sh " + command + " " +
                          BrokerAddress() + " " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// rabbitmqctl against the node; true when it succeeded.
inline bool Ctl(const std::string& args) { return Node("ctl", args).has_value(); }

inline void StopBroker() { ASSERT_TRUE(Ctl("stop_app")); }
inline void StartBroker() { ASSERT_TRUE(Ctl("start_app")); }
// Closes every client connection from the broker's side.
inline void ForceCloseConnections() { ASSERT_TRUE(Ctl("close_all_connections test")); }
// Freezes the node's VM (SIGSTOP): its sockets stay open but nothing answers,
// as with a peer that vanished without closing. Always resume it.
inline void PauseBroker() { ASSERT_TRUE(Node("pause")); }
inline void ResumeBroker() { ASSERT_TRUE(Node("resume")); }

// Runs fn when the scope ends, however it ends (a failed ASSERT returns early).
template <class F>
class OnExit {
 public:
  explicit OnExit(F fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  F fn_;
};

// Messages of `queue` delivered to a consumer and not yet acknowledged; empty
// when the node does not list the queue.
inline std::optional<long> Unacknowledged(const std::string& queue) {
  auto out = Node("ctl", "list_queues -q --no-table-headers name messages_unacknowledged");
  if (!out) return std::nullopt;
  std::istringstream lines(*out);
  std::string name;
  long n = 0;
  while (lines >> name >> n)
    if (name == queue) return n;
  return std::nullopt;
}

// Whether the node lists a client connection from local address `addr`
// ("127.0.0.1:PORT", as Connection::LocalAddr gives it).
inline bool BrokerListsConnection(const std::string& addr) {
  auto out = Node("ctl", "list_connections -q --no-table-headers peer_host peer_port");
  EXPECT_TRUE(out) << "list_connections failed";
  std::istringstream lines(out.value_or(""));
  std::string host, port;
  while (lines >> host >> port)
    if (host + ":" + port == addr) return true;
  return false;
}

// Descriptors open in this process (leak checks).
inline int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// CPU time (user and system) this process has used so far.
inline std::chrono::microseconds CpuTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

}  // namespace tools::rabbitmq::testing
