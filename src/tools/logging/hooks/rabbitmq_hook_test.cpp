#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "tools/logging/hooks/testing.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"

namespace tools::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rabbitmq::testing::BrokerURL;
using rabbitmq::testing::Connect;
using ::tools::testing::Eventually;


// A queue bound to the logs exchange as the platform's collector binds one.
// Durable, so that it outlives a broker restart (it expires a minute after
// its last use).
class Collector {
 public:
  explicit Collector(std::string queue = "") {
    auto c = rabbitmq::amqp::Connection::Dial(tools::Context(), BrokerURL());
    if (!c) {
      ADD_FAILURE() << "dial the test broker: " << c.error().What();
      return;
    }
    conn_ = *c;
    auto ch = conn_->OpenChannel();
    if (!ch) {
      ADD_FAILURE() << "open a channel: " << ch.error().What();
      return;
    }
    ch_ = *ch;
    EXPECT_FALSE(ch_->ExchangeDeclare({"logstash", "topic"}));
    const bool durable = !queue.empty();
    auto q = ch_->QueueDeclare({queue, durable, !durable, !durable, false,
                                durable ? rabbitmq::amqp::Table{{"x-expires", std::int64_t{60000}}}
                                        : rabbitmq::amqp::Table{}});
    EXPECT_TRUE(q);
    if (!q) return;
    EXPECT_FALSE(ch_->QueueBind(*q, "logstash.#", "logstash", {}));
    auto consumer = ch_->Consume({*q, "", true});
    if (!consumer) {
      ADD_FAILURE() << "consume: " << consumer.error().What();
      return;
    }
    deliveries_ = consumer->Deliveries;
  }
  // The next message, or none within `wait`.
  std::optional<rabbitmq::amqp::Delivery> Next(std::chrono::milliseconds wait = 5s) {
    if (!deliveries_) return std::nullopt;
    auto [ctx, cancel] = tools::WithTimeout(tools::Context(), wait);
    return deliveries_->Recv(ctx);
  }
  // Reads until every record whose body holds one of `markers` arrived
  // (duplicates allowed) or nothing comes for `quiet`; returns those missing.
  std::set<std::string> Missing(std::set<std::string> markers, std::chrono::milliseconds quiet = 10s) {
    while (!markers.empty()) {
      auto d = Next(quiet);
      if (!d) break;
      for (auto it = markers.begin(); it != markers.end(); ++it)
        if (d->Body.find(*it) != std::string::npos) {
          markers.erase(it);
          break;
        }
    }
    return markers;
  }

 private:
  std::shared_ptr<rabbitmq::amqp::Connection> conn_;
  std::shared_ptr<rabbitmq::amqp::Channel> ch_;
  std::shared_ptr<tools::Channel<rabbitmq::amqp::Delivery>> deliveries_;
};

// "<prefix> 0|" ... "<prefix> n-1|": markers no other record contains.
std::set<std::string> Markers(const std::string& prefix, int n) {
  std::set<std::string> m;
  for (int i = 0; i < n; ++i) m.insert(prefix + " " + std::to_string(i) + "|");
  return m;
}

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hook-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = (dir_ / "file-xml.log").string();
    spool_ = hooks::SpoolDirFor(log_, "");
  }
  void TearDown() override {
    StopBrokerShipping();
    DefaultSystemLoggerInit(log_, "file-xml", 4);
    fs::remove_all(dir_);
  }
  std::string LastLine() {
    std::ifstream in(log_);
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last + "\n";
  }
  void Init(std::shared_ptr<rabbitmq::Connection> conn, std::uint64_t id) {
    InitializeSystemLogger(log_, "file-xml", 4, std::move(conn), id, spool_);
  }
  fs::path dir_;
  std::string log_;
  fs::path spool_;
};

TEST_F(HookTest, EveryRecordAfterSetUpIsShippedAsItsFileLine) {
  Collector collector;
  DefaultSystemLoggerInit(log_, "file-xml", 4);
  Global().InfofWithCtx(tools::Context(), "before the broker");
  Init(Connect(), 42);

  Global().InfofWithCtx(tools::Context(), "hello %s", "broker");
  auto d = collector.Next();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Exchange, "logstash");
  EXPECT_EQ(d->RoutingKey, "logstash.file-xml.system");
  EXPECT_EQ(d->Body, LastLine());
  EXPECT_NE(d->Body.find("hello broker"), std::string::npos);
  EXPECT_NE(d->Body.find("instanceID=42"), std::string::npos) << d->Body;
  EXPECT_TRUE(d->Headers.empty());
  EXPECT_TRUE(d->ContentType.empty());
  EXPECT_EQ(d->DeliveryMode, 0);

  // Not shipped: the disable key, a level above the configured one. The
  // record logged before the set-up never comes either.
  Global().InfofWithCtx(tools::Context().WithValue(std::string(hooks::kLogsDisableKey), 1), "kept local");
  Global().DebugfWithCtx(tools::Context(), "too detailed");
  Global().InfofWithCtx(tools::Context(), "marker");
  auto next = collector.Next();
  ASSERT_TRUE(next);
  EXPECT_NE(next->Body.find("marker"), std::string::npos) << next->Body;
  EXPECT_FALSE(collector.Next(300ms));
}

TEST_F(HookTest, RefusedExchangeIsFatalAndKeepsTheFirstSetUp) {
  // A vhost of its own, where "logstash" already exists with another type.
  ASSERT_TRUE(rabbitmq::testing::Ctl("add_vhost filexml-conflict"));
  ASSERT_TRUE(rabbitmq::testing::Ctl("set_permissions -p filexml-conflict guest '.*' '.*' '.*'"));
  {
    auto c = rabbitmq::amqp::Connection::Dial(tools::Context(), BrokerURL("guest", "filexml-conflict"));
    ASSERT_TRUE(c);
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch);
    ASSERT_FALSE((*ch)->ExchangeDeclare({"logstash", "fanout"}));
  }
  DefaultSystemLoggerInit(log_, "file-xml", 4);
  const auto before = Global().Base();
  try {
    Init(Connect(BrokerURL("guest", "filexml-conflict")), 7);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Fail to initialize logPublisher, error: tools logs_producer NewLogsPublisher "
                         "LogsPublisher failed: tools rabbitmq NewPublisher prepareChannelAndTransport failed: ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("PRECONDITION_FAILED"), std::string::npos) << text;
  }
  EXPECT_EQ(Global().Base(), before);
  (void)rabbitmq::testing::Ctl("delete_vhost filexml-conflict");
}

TEST_F(HookTest, OutageNeverHoldsLoggingAndEveryRecordArrivesAfterwards) {
  const std::string queue = "hook-test-outage-" + std::to_string(::getpid());
  { Collector declare(queue); }
  Init(Connect(), 1);
  for (const auto& m : Markers("before", 20)) Global().InfofWithCtx(tools::Context(), "%s", m);
  // The node refuses clients and closes their connections, as in a rolling
  // upgrade; exchanges and bindings stay. (A restart of the node's application
  // would drop the logs exchange, which is not durable, with the queue's binding:
  // records shipped before the collector bound again would be routed nowhere.)
  ASSERT_TRUE(rabbitmq::testing::Node("upgrade", "drain"));

  // During the outage every record returns at once and is in the file at once.
  const auto markers = Markers("during", 50);
  const auto start = std::chrono::steady_clock::now();
  for (const auto& m : markers) Global().InfofWithCtx(tools::Context(), "%s", m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  {
    std::ifstream in(log_);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& m : markers) EXPECT_NE(file.find(m), std::string::npos) << m;
  }

  ASSERT_TRUE(rabbitmq::testing::Node("upgrade", "revive"));
  Collector collector(queue);  // the queue was bound before the outage and kept what came since
  EXPECT_EQ(collector.Missing(markers, 20s), std::set<std::string>{});
}

TEST_F(HookTest, RecordsOfARunStoppedDuringAnOutageAreShippedByTheNextRun) {
  const std::string queue = "hook-test-restart-" + std::to_string(::getpid());
  { Collector declare(queue); }
  Init(Connect(), 1);
  Global().InfofWithCtx(tools::Context(), "warm up");
  rabbitmq::testing::StopBroker();
  const auto markers = Markers("left behind", 50);
  for (const auto& m : markers) Global().InfofWithCtx(tools::Context(), "%s", m);
  const auto start = std::chrono::steady_clock::now();
  StopBrokerShipping();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  rabbitmq::testing::StartBroker();
  Collector collector(queue);
  Init(Connect(), 2);  // the next run, with the same log path
  EXPECT_EQ(collector.Missing(markers, 20s), std::set<std::string>{});
}

TEST_F(HookTest, AFatalRecordReachesTheBrokerThroughTheNextRun) {
  const std::string queue = "hook-test-fatal-" + std::to_string(::getpid());
  { Collector declare(queue); }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs the test binary anew, this test included (another pid,
  // another folder): it takes this run's folder from the environment.
  ::setenv("FILEXML_TEST_HOOK_DIR", dir_.c_str(), 0);  // the child inherits the parent's
  // The process ends inside the logging call: the record cannot wait for the
  // shipper's next look at its queue.
  EXPECT_EXIT(
      {
        log_ = (fs::path(std::getenv("FILEXML_TEST_HOOK_DIR")) / "file-xml.log").string();
        spool_ = hooks::SpoolDirFor(log_, "");
        Init(Connect(), 3);
        Global().Fatalf("last words %d", 1);
      },
      ::testing::ExitedWithCode(1), "");
  ::unsetenv("FILEXML_TEST_HOOK_DIR");
  Collector collector(queue);
  Init(Connect(), 4);
  EXPECT_EQ(collector.Missing({"last words 1"}, 20s), std::set<std::string>{});
}

TEST_F(HookTest, WithoutAUsableSpoolFolderRecordsGoFromMemoryAfterOneWarning) {
  Collector collector;
  std::ofstream(dir_ / "not-a-folder") << "a file where the spool's parent would be";
  spool_ = dir_ / "not-a-folder" / "file-xml.spool";
  Init(Connect(), 5);  // shipping is never a reason to end the run
  Global().InfofWithCtx(tools::Context(), "shipped from memory");
  EXPECT_EQ(collector.Missing({"log shipping: no spool folder can be used", "shipped from memory"}),
            std::set<std::string>{});
  std::ifstream in(log_);
  std::string line;
  int warnings = 0;
  while (std::getline(in, line))
    if (line.find("no spool folder can be used") != std::string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
}

// The log file and the spool on a full disk, the broker up: every record
// still reaches the broker, from memory.
TEST_F(HookTest, WithTheDiskFullEveryRecordStillReachesTheBroker) {
  Collector collector;
  Init(Connect(), 6);
  Global().InfofWithCtx(tools::Context(), "warm up");
  const std::uint64_t dropped = hooks::ShippingStats::Global().dropped.load();
  const auto markers = Markers("disk full", 2000);
  {
    hooks::testing::FullDisk full;
    // Each record's failed write to the log file is reported on standard
    // error; not 2,000 times here.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    for (const auto& m : markers) Global().InfofWithCtx(tools::Context(), "%s", m);
    ::dup2(saved_stderr, STDERR_FILENO);
    ::close(null);
    ::close(saved_stderr);
  }
  EXPECT_EQ(collector.Missing(markers, 20s), std::set<std::string>{});
  EXPECT_EQ(hooks::ShippingStats::Global().dropped.load(), dropped);
  std::ifstream in(log_);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file.find("disk full 0|"), std::string::npos) << "the log file could not take them";
}

}  // namespace
}  // namespace tools::logging
