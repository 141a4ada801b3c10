#include "tools/logging/hooks/rabbitmq_hook.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/testing.hpp"

namespace tools::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rabbitmq::testing::BrokerURL;
using rabbitmq::testing::Connect;
using rabbitmq::testing::Eventually;


// A queue bound to the logs exchange as the platform's collector binds one.
class Collector {
 public:
  Collector() {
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
    auto q = ch_->QueueDeclare({"", false, true, true});
    EXPECT_TRUE(q);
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

 private:
  std::shared_ptr<rabbitmq::amqp::Connection> conn_;
  std::shared_ptr<rabbitmq::amqp::Channel> ch_;
  std::shared_ptr<tools::Channel<rabbitmq::amqp::Delivery>> deliveries_;
};

class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hook-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    log_ = (dir_ / "file-xml.log").string();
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
  fs::path dir_;
  std::string log_;
};

TEST_F(HookTest, EveryRecordAfterSetUpIsShippedAsItsFileLine) {
  Collector collector;
  DefaultSystemLoggerInit(log_, "file-xml", 4);
  Global().InfofWithCtx(tools::Context(), "before the broker");
  InitializeSystemLogger(log_, "file-xml", 4, Connect(), 42);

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
    InitializeSystemLogger(log_, "file-xml", 4, Connect(BrokerURL("guest", "filexml-conflict")), 7);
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

TEST_F(HookTest, OutageMakesLoggingWaitUntilTheBrokerIsBack) {
  InitializeSystemLogger(log_, "file-xml", 4, Connect(), 1);
  Global().InfofWithCtx(tools::Context(), "warm up");
  rabbitmq::testing::StopBroker();

  // A record whose context ends during the outage is written locally and
  // given up for the broker as soon as the context ends.
  {
    auto [ctx, cancel] = tools::WithTimeout(tools::Context(), 500ms);
    const auto start = std::chrono::steady_clock::now();
    Global().InfofWithCtx(ctx, "given up");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_NE(LastLine().find("given up"), std::string::npos);
  }
  // A record with a context that never ends returns once the broker is back,
  // and is then shipped; its line is in the file before that.
  std::atomic<bool> returned{false};
  std::thread logger([&] {
    Global().InfofWithCtx(tools::Context(), "survives the outage");
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return LastLine().find("survives the outage") != std::string::npos; }, 5s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(returned);
  rabbitmq::testing::StartBroker();
  Collector collector;  // the restart dropped every queue: bind anew
  logger.join();
  EXPECT_TRUE(returned);
}

}  // namespace
}  // namespace tools::logging
