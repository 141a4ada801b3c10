/*
 * Checks how the configuration record is filled and printed. The tests load it from a missing
 * file, a written file, environment variables or the default path, then look at the fields, the
 * Marshal output or the recorded log lines. They share a fixture that gives each test a fresh
 * record, logger and scratch directory. Because Initialize starts from the defaults, a test can
 * load the same record twice and see no trace of the first load.
 */
#include "config/config.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/scoped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace config {
namespace {

using ::tools::testing::RecordingLogger;
using ::tools::testing::ScopedEnv;

using ::testing::HasSubstr;
using ::testing::Not;

class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory;
    // within one process the tests run in turn and TearDown empties it.
    dir_ = std::filesystem::temp_directory_path() / ("config_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& text) {
    const auto path = dir_ / "config.json";
    std::ofstream(path) << text;
    return path.string();
  }
  // Names a file that is not created, so a load from it shows the defaults plus the environment
  // alone.
  std::string Missing() const { return (dir_ / "missing.json").string(); }

  std::filesystem::path dir_;
  RecordingLogger log_;
  ServiceConfig cfg_;
};

TEST_F(ServiceConfigTest, DefaultsWithoutFileOrEnvironment) {
  ASSERT_FALSE(Initialize(cfg_, Missing(), log_));
  // The keys come out in byte order, not in ConfigFields order: DiscoveryID stands before database
  // because capitals sort first. The password is empty here and still prints as ******, so the
  // output does not tell whether one is set.
  EXPECT_EQ(cfg_.Marshal("json"), R"({
    "ConfigEmbedding": {},
    "DiscoveryID": 0,
    "database": {
        "max_idle_connections": 10,
        "max_opened_connections": 10
    },
    "debug": {
        "skip_cert_verify": false
    },
    "discovery": {
        "url": "http://127.0.0.1:6011"
    },
    "export": {
        "max_open_archives": 256
    },
    "http": {
        "drain_seconds": 0,
        "host": "127.0.0.1",
        "max_header_size": 0,
        "port": 6060,
        "read_timeout": 0
    },
    "log": {
        "lvl": 4,
        "path": "/tmp/platform/file-xml.log",
        "with_response": false
    },
    "module": {
        "back_url": "http://127.0.0.1:6060"
    },
    "path": {
        "shared_archives": "",
        "tmp_storage": ""
    },
    "rabbit_mq": {
        "host": "127.0.0.1",
        "password": "******",
        "port": "5672",
        "user": "guest",
        "vhost": ""
    }
})");
}

TEST_F(ServiceConfigTest, EnvironmentFormNamesEveryVariableTheLoaderReads) {
  ASSERT_FALSE(Initialize(cfg_, Missing(), log_));
  // The order is that of the keys before upper-casing, which is why DISCOVERYID precedes DATABASE.
  // A new configuration field needs a line here and one in the JSON text above.
  EXPECT_EQ(cfg_.Marshal("env"),
            "ZENTROVA_PLUGIN_XML_DISCOVERYID=0\n"
            "ZENTROVA_PLUGIN_XML_DATABASE_MAX_IDLE_CONNECTIONS=10\n"
            "ZENTROVA_PLUGIN_XML_DATABASE_MAX_OPENED_CONNECTIONS=10\n"
            "ZENTROVA_PLUGIN_XML_DEBUG_SKIP_CERT_VERIFY=false\n"
            "ZENTROVA_PLUGIN_XML_DISCOVERY_URL=http://127.0.0.1:6011\n"
            "ZENTROVA_PLUGIN_XML_EXPORT_MAX_OPEN_ARCHIVES=256\n"
            "ZENTROVA_PLUGIN_XML_HTTP_DRAIN_SECONDS=0\n"
            "ZENTROVA_PLUGIN_XML_HTTP_HOST=127.0.0.1\n"
            "ZENTROVA_PLUGIN_XML_HTTP_MAX_HEADER_SIZE=0\n"
            "ZENTROVA_PLUGIN_XML_HTTP_PORT=6060\n"
            "ZENTROVA_PLUGIN_XML_HTTP_READ_TIMEOUT=0\n"
            "ZENTROVA_PLUGIN_XML_LOG_LVL=4\n"
            "ZENTROVA_PLUGIN_XML_LOG_PATH=/tmp/platform/file-xml.log\n"
            "ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE=false\n"
            "ZENTROVA_PLUGIN_XML_MODULE_BACK_URL=http://127.0.0.1:6060\n"
            "ZENTROVA_PLUGIN_XML_PATH_SHARED_ARCHIVES=\n"
            "ZENTROVA_PLUGIN_XML_PATH_TMP_STORAGE=\n"
            "ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST=127.0.0.1\n"
            "ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=******\n"
            "ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT=5672\n"
            "ZENTROVA_PLUGIN_XML_RABBIT_MQ_USER=guest\n"
            "ZENTROVA_PLUGIN_XML_RABBIT_MQ_VHOST=\n");
}

TEST_F(ServiceConfigTest, FilePortDoesNotRebuildBackUrlAndEnvironmentWins) {
  // The file mixes three cases: keys in another letter case (HTTP, Port), a number for a field
  // held as a string (5673), and a key that no field has (extra).
  const auto path =
      WriteFile(R"({"HTTP": {"Port": 7070}, "rabbit_mq": {"port": 5673}, "extra": "x"})");
  {
    ASSERT_FALSE(Initialize(cfg_, path, log_));
    EXPECT_EQ(cfg_.Http.Port, 7070u);
    // BackUrl was composed from the default port when the defaults were set, so loading 7070
    // leaves 6060 in it.
    EXPECT_EQ(cfg_.Module.BackUrl, "http://127.0.0.1:6060");
    EXPECT_EQ(cfg_.RabbitMQ.Port, "5673");
    EXPECT_THAT(cfg_.Marshal("json"), Not(HasSubstr("extra")));
  }
  {
    ScopedEnv port("ZENTROVA_PLUGIN_XML_HTTP_PORT", "7071");
    ScopedEnv host("ZENTROVA_PLUGIN_XML_HTTP_HOST", "");
    ScopedEnv password("ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD", "pw-from-env");
    ScopedEnv timeout("ZENTROVA_PLUGIN_XML_HTTP_READ_TIMEOUT", "15");
    ScopedEnv shared("ZENTROVA_PLUGIN_XML_PATH_SHARED_ARCHIVES", "/mnt/archives");
    ScopedEnv bound("ZENTROVA_PLUGIN_XML_EXPORT_MAX_OPEN_ARCHIVES", "1000");
    // Same file as before, so the port passes through 6060 (default) and 7070 (file) before the
    // environment's 7071 wins.
    ASSERT_FALSE(Initialize(cfg_, path, log_));
    EXPECT_EQ(cfg_.Http.Port, 7071u);
    EXPECT_EQ(cfg_.Http.Host, "");
    EXPECT_EQ(cfg_.RabbitMQ.Password, "pw-from-env");
    EXPECT_EQ(cfg_.Http.ReadTimeout, std::chrono::seconds(15));
    EXPECT_EQ(cfg_.Path.SharedArchivesPath, "/mnt/archives");
    EXPECT_EQ(cfg_.Export.MaxOpenArchives, 1000);
    // Masking has to hold in each output format, now that a real password is loaded.
    for (const char* format : {"json", "yaml", "env"})
      EXPECT_THAT(cfg_.Marshal(format), Not(HasSubstr("pw-from-env"))) << format;
  }
}

TEST_F(ServiceConfigTest, EnvironmentConversions) {
  {
    // The 0x prefix selects hexadecimal: 0x1F90 = 4096 + 3840 + 144 = 8080.
    ScopedEnv port("ZENTROVA_PLUGIN_XML_HTTP_PORT", "0x1F90");
    ScopedEnv response("ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE", "TRUE");
    ASSERT_FALSE(Initialize(cfg_, Missing(), log_));
    EXPECT_EQ(cfg_.Http.Port, 8080u);
    EXPECT_TRUE(cfg_.Log.WithResponse);
  }
  {
    // TRUE is taken as a boolean above, yes is not. The conversion failure ends the load with an
    // error that names the key, instead of leaving the default in place unnoticed.
    ScopedEnv response("ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE", "yes");
    tools::Error err = Initialize(cfg_, Missing(), log_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.What(), HasSubstr("tools ConfigEmbedding Init Unmarshal failed: "));
    EXPECT_THAT(err.What(), HasSubstr("log.with_response"));
  }
}

TEST_F(ServiceConfigTest, InitializeStartsFromDefaultsAndNamesTheDefaultPath) {
  // Values that differ from the defaults, so the checks below fail if Initialize does not reset
  // the record first.
  cfg_.Http.Port = 1;
  cfg_.DiscoveryID.store(77);
  // The empty path makes the loader turn to kDefaultConfigPath on the machine itself, so the port
  // check presumes that nothing there, or in the environment, sets another port.
  ASSERT_FALSE(Initialize(cfg_, "", log_));
  EXPECT_EQ(cfg_.Http.Port, 6060u);
  EXPECT_EQ(cfg_.DiscoveryID.load(), 0u);
  const auto lines = log_.Texts();
  ASSERT_FALSE(lines.empty());
  // Compares the last record alone; the recorder puts the level name before the text.
  EXPECT_EQ(lines.back(), "info Using config file: " + std::string(kDefaultConfigPath));
}

}  // namespace
}  // namespace config
