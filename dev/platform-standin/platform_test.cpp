#include "platform-standin/platform.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "tools/json/codec.hpp"
#include "platform-standin/wire.hpp"
#include "tools/web/test_client.hpp"

namespace platform_standin {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::uint16_t PortOf(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A stand-in on free loopback ports serving <tmp>/files, its log lines kept.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/standin_platform_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::create_directories(tmp_ / "files" / "dir");
    fs::create_directories(tmp_ / "outside");
    std::ofstream(tmp_ / "outside" / "secret.txt") << "secret";
    // A link inside the served directory whose target lies outside it: the name looks harmless, so
    // only resolving it reveals the escape.
    fs::create_symlink(tmp_ / "outside" / "secret.txt", tmp_ / "files" / "escape.txt");

    Options opts;
    // Port 0 lets the system pick a free port, so tests running side by side don't collide; the
    // real numbers are read back from the platform's URLs.
    opts.discovery_port = 0;
    opts.storage_port = 0;
    opts.files = tmp_ / "files";
    auto p = Platform::Start(opts, [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
    ASSERT_TRUE(p) << p.error().What();
    platform_ = std::move(*p);
  }
  void TearDown() override {
    if (platform_) {
      EXPECT_FALSE(platform_->Shutdown(Context::Background()));
    }
    // The log callback captures this and uses mu_ and lines_, which are declared after platform_
    // and so destroyed before it. Resetting here ends the platform while both still exist.
    platform_.reset();
    fs::remove_all(tmp_);
  }

  web::TestClient Discovery() { return web::TestClient(PortOf(platform_->DiscoveryURL())); }
  web::TestClient Storage() { return web::TestClient(PortOf(platform_->StorageURL())); }
  // Returns a copy made under the lock, so a test can index it while the callback may still
  // append.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

  fs::path tmp_;
  std::unique_ptr<Platform> platform_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

const std::string kRegistration =
    R"({"front_url":"","back_url":"http://127.0.0.1:6060","version":"2.7.1","name":"file-xml",)"
    R"("display_name":"File-xml","type":"plugin_file"})";

TEST_F(PlatformTest, RegistrationHeartbeatLookupAndDeregistration) {
  auto client = Discovery();
  auto reg = client.Do("POST", "/api/module/v1/discovery", kRegistration,
                       "Content-Type: application/json\r\n");
  ASSERT_EQ(reg.status, 200) << reg.body;
  auto id = json::Unmarshal<RegisterResponse>(reg.body);
  ASSERT_TRUE(id) << reg.body;
  // The exact number is left open, because the register also holds file-storage, which this test
  // never registers.
  EXPECT_GT(id->UUID, 0u);

  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/file-xml").status, 200);

  auto me = client.Do("GET", "/api/v1/discovery/file-xml");
  ASSERT_EQ(me.status, 200) << me.body;
  auto rec = json::Unmarshal<ModuleRecord>(me.body);
  ASSERT_TRUE(rec) << me.body;
  EXPECT_EQ(rec->ID, id->UUID);
  EXPECT_EQ(rec->BackURL, "http://127.0.0.1:6060");
  EXPECT_EQ(rec->Type, "plugin_file");

  auto storage = client.Do("GET", "/api/v1/discovery/file-storage");
  ASSERT_EQ(storage.status, 200) << storage.body;
  auto srec = json::Unmarshal<ModuleRecord>(storage.body);
  ASSERT_TRUE(srec);
  EXPECT_EQ(srec->BackURL, platform_->StorageURL());

  // Withdrawal goes by identifier, while heartbeat and lookup go by name.
  EXPECT_EQ(client.Do("DELETE", "/api/module/v1/discovery/" + std::to_string(id->UUID)).status,
            200);
  auto beat = client.Do("PUT", "/api/module/v1/discovery/file-xml");
  EXPECT_EQ(beat.status, 404);
  EXPECT_EQ(beat.body, "not registered");
  EXPECT_EQ(client.Do("GET", "/api/v1/discovery/file-xml").status, 404);
  EXPECT_EQ(client.Do("DELETE", "/api/module/v1/discovery/" + std::to_string(id->UUID)).status,
            404);

  // Registering again, as after a 404 heartbeat, gives a later identifier.
  auto again = json::Unmarshal<RegisterResponse>(
      client.Do("POST", "/api/module/v1/discovery", kRegistration).body);
  ASSERT_TRUE(again);
  EXPECT_GT(again->UUID, id->UUID);
  EXPECT_EQ(client.Do("PUT", "/api/module/v1/discovery/file-xml").status, 200);

  const auto lines = Lines();
  // The test has made ten requests by now, one line each. Index 0 is the first POST and index 5
  // the heartbeat after the DELETE, so adding or moving a request above shifts these indexes.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_THAT(lines[0], HasSubstr(R"(discovery POST /api/module/v1/discovery 200)"));
  EXPECT_THAT(lines[0], HasSubstr(R"(registered "file-xml" id=)" + std::to_string(id->UUID)));
  EXPECT_THAT(lines[5], HasSubstr("PUT /api/module/v1/discovery/file-xml 404"));
}

TEST_F(PlatformTest, BadRegistrationsAreRefused) {
  auto client = Discovery();
  // In turn: no body, cut-off JSON, a name of the wrong type, and a valid object without a name.
  for (const std::string body : {"", "{", R"({"name":42})", R"({"back_url":"http://x"})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(client.Do("POST", "/api/module/v1/discovery", body).status, 400);
  }
  EXPECT_EQ(client.Do("DELETE", "/api/module/v1/discovery/abc").status, 400);
}

TEST_F(PlatformTest, ServesFilesByteForByteWithTheirLength) {
  // Random bytes over several chunks with a ragged end.
  std::string data(3 * 64 * 1024 + 777, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (char& ch : data) ch = static_cast<char>(rng());
  // The temporary stream closes at the end of the statement, which flushes the 197385 bytes (3 *
  // 65536 + 777) before the request reads them.
  std::ofstream(tmp_ / "files" / "dir" / "big file.bin", std::ios::binary) << data;
  std::ofstream(tmp_ / "files" / "empty.xml");

  auto client = Storage();
  auto r = client.Do("GET", "/api/module/v1/storage/dir/big%20file.bin?zip=false", "",
                     "Module-Name: file-xml\r\nAuthentication: \r\n");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.headers["Content-Length"], std::to_string(data.size()));
  // Compared as a bool so that a mismatch doesn't print both bodies.
  EXPECT_TRUE(r.body == data);

  // The same connection goes on serving after a streamed answer.
  auto empty = client.Do("GET", "/api/module/v1/storage/empty.xml?zip=false");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers["Content-Length"], "0");
  EXPECT_EQ(empty.body, "");
}

TEST_F(PlatformTest, UnknownEscapingAndUnofferedStorageCallsAreRefused) {
  struct Case {
    std::string method, target;
    int want;
  };
  auto client = Storage();
  // Paths that climb out or turn absolute once decoded give 400, while the link that leads outside
  // gives 404, just like a missing file or a directory. The same link gives 501 with zip=true or
  // DELETE, so an unoffered call is refused as such whatever the file is. The health check at the
  // end shows that the server still answers.
  for (const Case& c : {
           Case{"GET", "/api/module/v1/storage/missing.xml?zip=false", 404},
           Case{"GET", "/api/module/v1/storage/dir?zip=false", 404},
           Case{"GET", "/api/module/v1/storage/../outside/secret.txt", 400},
           Case{"GET", "/api/module/v1/storage/..%2F..%2Foutside%2Fsecret.txt", 400},
           Case{"GET", "/api/module/v1/storage/dir/%2E%2E/%2E%2E/outside/secret.txt", 400},
           Case{"GET",
                "/api/module/v1/storage/%2F" + (tmp_ / "outside" / "secret.txt").string().substr(1),
                400},
           Case{"GET", "/api/module/v1/storage/escape.txt?zip=false", 404},
           Case{"GET", "/api/module/v1/storage/escape.txt?zip=true", 501},
           Case{"DELETE", "/api/module/v1/storage/escape.txt", 501},
           Case{"GET", "/api/health-check", 200},
       }) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = client.Do(c.method, c.target);
    EXPECT_EQ(r.status, c.want) << r.body;
    // Several targets contain "secret" themselves, so this also fails if an error body repeats the
    // requested path.
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("secret")));
  }
}

TEST(PlatformStartTest, FailsCleanlyOnABadDirectoryOrABusyPort) {
  Options opts;
  opts.discovery_port = 0;
  opts.storage_port = 0;
  opts.files = "/nonexistent/standin/files";
  auto bad_dir = Platform::Start(opts, [](std::string_view) {});
  ASSERT_FALSE(bad_dir);
  EXPECT_THAT(bad_dir.error().What(), HasSubstr("files directory"));

  // A directory that exists gets the start past the files check and on to the listeners.
  opts.files = fs::temp_directory_path();
  auto first = Platform::Start(opts, [](std::string_view) {});
  ASSERT_TRUE(first) << first.error().What();
  // The second one's storage listener opens; its discovery port is taken.
  opts.discovery_port = PortOf((*first)->DiscoveryURL());
  auto second = Platform::Start(opts, [](std::string_view) {});
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().What(), HasSubstr("discovery listener"));
  EXPECT_THAT(second.error().What(), HasSubstr("address already in use"));
}

}  // namespace
}  // namespace platform_standin
