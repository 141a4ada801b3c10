/*
 * Checks the register directly, without a server, and then the conversions between its modules and
 * the JSON records. The register tests cover the life cycle, replacement under the same name, and
 * identifiers under concurrent use. The wire tests compare whole JSON text and decoded members, so
 * a renamed key or swapped member shows up here.
 */
#include "platform-standin/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform-standin/wire.hpp"

namespace platform_standin {
namespace {

// Fills in just the name and back URL; the other members stay empty and role_model null.
ModuleInfo Info(std::string name, std::string back_url = "http://127.0.0.1:6060") {
  ModuleInfo info;
  info.name = std::move(name);
  info.back_url = std::move(back_url);
  return info;
}

TEST(RegistryTest, RegisterHeartbeatDeregisterLifecycle) {
  Registry r;
  EXPECT_FALSE(r.Heartbeat("file-xml"));
  const auto first = r.Register(Info("file-xml"));
  const auto other = r.Register(Info("file-csv"));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(other, 2u);
  EXPECT_TRUE(r.Heartbeat("file-xml"));
  ASSERT_TRUE(r.Find("file-xml"));
  EXPECT_EQ(r.Find("file-xml")->info.back_url, "http://127.0.0.1:6060");

  EXPECT_TRUE(r.Deregister(first));
  EXPECT_FALSE(r.Deregister(first));
  EXPECT_FALSE(r.Find("file-xml"));
  EXPECT_FALSE(r.Heartbeat("file-xml"));
  EXPECT_TRUE(r.Find("file-csv"));
}

// A module that restarts without withdrawing registers over its old entry. The old identifier must
// then match nothing, or a late withdrawal would remove the live module.
TEST(RegistryTest, RegisteringAgainReplacesTheModuleUnderANewId) {
  Registry r;
  const auto old_id = r.Register(Info("file-xml", "http://old"));
  const auto new_id = r.Register(Info("file-xml", "http://new"));
  EXPECT_GT(new_id, old_id);
  ASSERT_TRUE(r.Find("file-xml"));
  EXPECT_EQ(r.Find("file-xml")->id, new_id);
  EXPECT_EQ(r.Find("file-xml")->info.back_url, "http://new");
  // The replaced registration is gone: withdrawing it must not drop the new one.
  EXPECT_FALSE(r.Deregister(old_id));
  EXPECT_TRUE(r.Find("file-xml"));
}

TEST(RegistryTest, ConcurrentRegistrationsGetDistinctIds) {
  Registry r;
  constexpr int kThreads = 4, kEach = 200;
  // Each thread appends only to its own inner vector, so the test needs no lock; the outer vector
  // is sized beforehand and never grows.
  std::vector<std::vector<std::uint64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(r.Register(Info("m" + std::to_string(t) + "-" + std::to_string(i))));
        (void)r.Heartbeat("m0-0");
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // No equal neighbours after sorting means no duplicates. With 4 * 200 = 800 distinct values from
  // 1 to 800, each number was handed out exactly once, without gaps.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(WireTest, ModuleRecordCarriesTheMembersTheClientsDecode) {
  Module m;
  m.id = 7;
  m.info = Info("file-storage", "http://127.0.0.1:6012");
  m.registered = std::chrono::system_clock::time_point(std::chrono::milliseconds(1500));
  // 1970 has 365 days, so 366 days after the epoch is 1971-01-02; the 42 microseconds check the
  // zero padding, as .000042.
  m.last_seen = std::chrono::system_clock::time_point(std::chrono::hours(24 * 366) +
                                                      std::chrono::microseconds(42));
  const ModuleRecord rec = ToRecord(m);
  auto text = tools::json::Marshal(rec);
  ASSERT_TRUE(text) << text.error().What();
  // Comparing the full text also pins the order of the members and role_model written as null.
  EXPECT_EQ(
      *text,
      R"({"id":7,"front_url":"","back_url":"http://127.0.0.1:6012","version":"","name":"file-storage",)"
      R"("display_name":"","type":"","status":true,"role_model":null,)"
      R"("create_date":"1970-01-01T00:00:01.500000Z","update_date":"1971-01-02T00:00:00.000042Z"})");
}

TEST(WireTest, RegistrationBodyIsReadWithItsRoleModel) {
  auto req = tools::json::Unmarshal<RegisterRequest>(
      R"({"front_url":"","back_url":"http://127.0.0.1:6060","version":"2.7.1","name":"file-xml",)"
      R"("display_name":"File-xml","type":"plugin_file","role_model":{"module_access":true}})");
  ASSERT_TRUE(req) << req.error().What();
  ModuleInfo info = ToModuleInfo(std::move(*req));
  EXPECT_EQ(info.name, "file-xml");
  EXPECT_EQ(info.display_name, "File-xml");
  EXPECT_EQ(info.type, "plugin_file");
  EXPECT_EQ(info.version, "2.7.1");
  EXPECT_EQ(info.back_url, "http://127.0.0.1:6060");
  // The role model has to survive as a JSON object, not as text.
  ASSERT_TRUE(info.role_model.is_object());
  EXPECT_TRUE(info.role_model.as_object().at("module_access").as_bool());
}

}  // namespace
}  // namespace platform_standin
