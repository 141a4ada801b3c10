/*
 * Runs the wrapper against a fake discovery server and checks how often it looks the URL up, how
 * many attempts it makes and which errors come back. The server's handler counts look-ups and
 * answers with a settable URL, while the callbacks given to Do record the base URL or count their
 * calls, so no target service has to exist. The look-up count is what tells a cached URL from a
 * fresh one. Two tests end the context, one by cancelling inside an attempt and one by a deadline
 * that passes in real time.
 */
#include "tools/remote/discovery-client/wrapper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/concurrency/channel.hpp"
#include "tools/remote/testing.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/threads.hpp"

namespace tools::remote::discovery_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using ::tools::testing::RecordingLogger;

// A discovery service that counts look-ups and answers with `back_url`.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.GET("/api/v1/discovery/:name", {[this](web::Ctx& c) {
                        ++lookups;
                        // Stalls the first look-up alone: a second one would be answered and
                        // counted, so a lost sharing of look-ups shows up as a wrong count instead
                        // of a hang.
                        if (stall_first && lookups == 1) {
                          reached.Send(c.Context(), 1);
                          release.Recv(c.Context());
                        }
                        std::string url;
                        {
                          // Copies the URL under the lock, since a test may change it from its own
                          // thread, and answers after letting go.
                          std::lock_guard lk(mu);
                          url = back_url;
                        }
                        c.JSON(200, R"({"name":")" + std::string(c.Param("name")) + R"(","back_url":")" + url + "\"}");
                      }});
    // Has to come before the client is built, because the client's configuration takes the
    // server's URL.
    server.Start();
    client = NewClient(NewHTTPClientService(), Config{"", "", "file-xml", "", "", server.URL(), ""},
                       {ClientWithLogger(&logger)});
    wrapper = NewDiscoveryWrapper(client, "file-storage", {DiscoveryWithLogger(&logger)});
  }

  std::mutex mu;
  std::string back_url = "http://storage:9000";
  std::atomic<int> lookups{0};
  std::atomic<bool> stall_first{false};
  // The handler sends on reached once it is inside the stalled look-up, then waits on release
  // until the test lets it answer.
  Channel<int> reached{1}, release{1};
  FakeServer server;  // stopped before the data its handlers use goes away
  // Declared before the client and the wrapper, which were given its address, so it is destroyed
  // after them.
  RecordingLogger logger;
  std::shared_ptr<Interface> client;
  std::unique_ptr<DiscoveryWrapper> wrapper;
};

TEST_F(WrapperTest, RetryableFailuresGetThreeAttemptsWithFreshLookups) {
  const Error boom = Error::New("connection refused");
  std::vector<std::string> urls;
  Error err = wrapper->Do(Context::Background(), [&](const Context&, const std::string& base) {
    urls.push_back(base);
    return CallbackResult{true, boom};
  });
  // The URL did not change between look-ups, so the three attempts see the same base; the count
  // below is what proves it was resolved afresh.
  EXPECT_EQ(urls, std::vector<std::string>(3, "http://storage:9000"));
  EXPECT_EQ(lookups.load(), 4);  // the empty cache, then one after each failed attempt
  EXPECT_EQ(err.What(), "tools discovery_client DiscoveryWrapper Do failed: attempts ended: connection refused");
  // The wrapping adds text but keeps the callback's error reachable, so callers can still test for
  // the cause.
  EXPECT_TRUE(Is(err, boom));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(logger.Count("tools discovery_client DiscoveryWrapper Do failed [" + std::to_string(i) +
                           "/3]: connection refused"),
              1u);
}

TEST_F(WrapperTest, RefusedRetryEndsAtOnceAndSuccessNeedsNoRestore) {
  const Error status = Error::New("status code 500");
  int calls = 0;
  Error err = wrapper->Do(Context::Background(), [&](const Context&, const std::string&) {
    ++calls;
    return CallbackResult{false, status};
  });
  // With Retry false the loop stops after one attempt and skips the restore: the single look-up is
  // the one that filled the empty cache. The error still carries the "attempts ended" text.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(err.What(), "tools discovery_client DiscoveryWrapper Do failed: attempts ended: status code 500");

  // The second Do reuses the URL cached by the first, although that call failed; a failure without
  // a retry request leaves the cache alone.
  calls = 0;
  EXPECT_FALSE(wrapper->Do(Context::Background(), [&](const Context&, const std::string&) {
    ++calls;
    return CallbackResult{};
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lookups.load(), 1);  // cached
}

TEST_F(WrapperTest, AnEmptyBackUrlIsCachedAndResolvedAgainNextTime) {
  {
    std::lock_guard lk(mu);
    back_url = "";
  }
  // A starting value that the look-up does not return, so the check after Do also proves that the
  // callback ran.
  std::string seen = "unset";
  auto ok = [&](const Context&, const std::string& base) {
    seen = base;
    return CallbackResult{};
  };
  EXPECT_FALSE(wrapper->Do(Context::Background(), ok));
  EXPECT_EQ(seen, "");
  EXPECT_FALSE(wrapper->Do(Context::Background(), ok));
  // One look-up for each Do, where the non-empty URL of the previous test stayed at one for two
  // calls.
  EXPECT_EQ(lookups.load(), 2);
}

TEST_F(WrapperTest, ConcurrentCallsShareOneLookup) {
  stall_first = true;
  // Each string is written by one thread and read after both joins, so neither needs a lock.
  std::string first_url, second_url;
  std::thread first([&] {
    EXPECT_FALSE(wrapper->Do(Context::Background(), [&](const Context&, const std::string& base) {
      first_url = base;
      return CallbackResult{};
    }));
  });
  // The first task is inside its restore, holding the write lock.
  ASSERT_TRUE(reached.Recv(Context::Background()));
  // Stays 0 until the second thread publishes its id, which the test polls to see that thread
  // blocked.
  std::atomic<pid_t> second_id{0};
  std::thread second([&] {
    second_id = ::tools::testing::ThisThreadId();
    EXPECT_FALSE(wrapper->Do(Context::Background(), [&](const Context&, const std::string& base) {
      second_url = base;
      return CallbackResult{};
    }));
  });
  // The second task waits for that lock before the first one lets go.
  EXPECT_TRUE(::tools::testing::Eventually([&] { return ::tools::testing::Blocked(second_id); }));
  // Sent only after the wait for the second thread to block, so that both calls overlap within a
  // single look-up.
  release.Send(Context::Background(), 1);
  first.join();
  second.join();
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(first_url, "http://storage:9000");
  EXPECT_EQ(second_url, "http://storage:9000");
}

TEST_F(WrapperTest, EndedContextGivesBadGatewayAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const auto start = std::chrono::steady_clock::now();
  Error err = wrapper->Do(ctx, [&](const Context& c, const std::string&) {
    cancel();  // the request ends during the attempt
    return CallbackResult{true, c.Err()};
  });
  // The backoff's first delay is one second, so finishing sooner shows that the ended context cut
  // the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.What().starts_with("tools discovery_client DiscoveryWrapper Do restoreURL failed: "
                                     "tools discovery_client DiscoveryWrapper restoreURL BackoffRetry failed: "
                                     "[bad gateway] - Bad gateway: file-storage can't be reached"))
      << err.What();
  // Searches the wrapped causes, as the ServiceError lies beneath the prefixes that Do and
  // restoreURL add.
  const auto* se = As<server_errors::ServiceError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->HttpCode, 502);
  EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 1));
}

TEST_F(WrapperTest, UnreachableDiscoveryIsRetriedUntilTheContextEnds) {
  // The client keeps the stopped server's URL, so its look-ups now fail to connect.
  server.Stop();
  // Leaves room for two look-ups: at 0 s and, after a delay of 1 s, at 1 s. The next would come at
  // 2 s, but the deadline ends that wait at 1.5 s.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  int calls = 0;
  Error err = wrapper->Do(ctx, [&](const Context&, const std::string&) {
    ++calls;
    return CallbackResult{};
  });
  cancel();
  // Without a first URL there is nothing to call, so Do fails in getURL before it reaches the
  // callback.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(err.What().starts_with("tools discovery_client DiscoveryWrapper Do getURL failed: "
                                     "tools discovery_client DiscoveryWrapper getURL restoreURL failed: "))
      << err.What();
  EXPECT_EQ(As<server_errors::ServiceError>(err)->Type, server_errors::kBadGateway);
  EXPECT_EQ(logger.Count("tools discovery_client restoreURL Discovery failed: "), 2u);  // at 0 s and after 1 s
  EXPECT_TRUE(logger.WaitForCount("Retrying in 1s", 2));
}

}  // namespace
}  // namespace tools::remote::discovery_client
