/*
 * Loads a sample record through Init and checks the fields, the returned error, the log lines and
 * what Marshal prints. Configuration files are written to a temporary directory, and environment
 * variables are set for the length of a scope that must enclose the Init call. The conversion
 * tests run tables of inputs, with a fresh record for each row so that no value carries over. The
 * Marshal tests share a fixture that loads one record beforehand; some then change its fields
 * directly, since Marshal prints the values held at the time of the call.
 */
#include "tools/config_embedding.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/scoped.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tools {
namespace {

using ::tools::testing::RecordingLogger;
using ::tools::testing::ScopedEnv;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Lower case on purpose: the variables set below start with "CFGTEST_", so the tests also cover
// the upper-casing of the prefix.
constexpr const char* kPrefix = "cfgtest";

// Has both the loader and the field table as bases, so one object serves as the two sides of Init.
// Its fields cover the storage types that ConfigField::Of tells apart: atomic, integer, duration,
// bool and text. Tests that expect defaults depend on the initial values here.
struct TestRecord : ConfigEmbedding, ConfigRecord {
  std::atomic<std::uint64_t> DiscoveryID{0};
  struct {
    std::string Host = "127.0.0.1";
    // Being 32 bits wide, it puts the upper limit at 4294967295, which the range cases below probe
    // from both sides.
    std::uint32_t Port = 6060;
    std::chrono::seconds ReadTimeout{0};
  } Http;
  struct {
    bool WithResponse = false;
  } Log;
  struct {
    std::string Password;
    // A port kept as text, so a number from a file has to be turned into a string.
    std::string Port = "5672";
    std::string VHost;
  } RabbitMQ;
  struct {
    std::int64_t MaxOpenedConnections = 10;
  } Database;

  // Builds new bindings on each call; they refer to this object's members and are valid while it
  // lives. The order matters to the test of joined conversion errors, which expects http.port
  // before log.with_response.
  std::vector<ConfigField> ConfigFields() override {
    return {
        ConfigField::Of("DiscoveryID", DiscoveryID),
        ConfigField::Of("http.host", Http.Host),
        ConfigField::Of("http.port", Http.Port),
        ConfigField::Of("http.read_timeout", Http.ReadTimeout),
        ConfigField::Of("log.with_response", Log.WithResponse),
        ConfigField::Of("rabbit_mq.password", RabbitMQ.Password).Secret(),
        ConfigField::Of("rabbit_mq.port", RabbitMQ.Port),
        ConfigField::Of("rabbit_mq.vhost", RabbitMQ.VHost),
        ConfigField::Of("database.max_opened_connections", Database.MaxOpenedConnections),
    };
  }
};

class ConfigEmbeddingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory,
    // which TearDown deletes.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_embedding_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const auto path = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // Init opens it. An existing file of that name is truncated, which lets a loop reuse one name.
    std::ofstream(path) << text;
    return path.string();
  }
  // A path inside the test's directory that no test writes, for loads that should have no file
  // layer.
  std::string Missing() const { return (dir_ / "missing.json").string(); }

  // The record is passed twice: as the loader and as the record to fill. The result tests true
  // when loading failed.
  Error Load(TestRecord& rec, const std::string& path) {
    return rec.Init(path, rec, kPrefix, log_);
  }

  std::filesystem::path dir_;
  RecordingLogger log_;
};

// A missing file is not a failure of Init: the error goes to the log, the defaults stay, and the
// closing info line still names the path.
TEST_F(ConfigEmbeddingTest, NoFileNoEnvironmentKeepsDefaultsAndLogsBothLines) {
  TestRecord rec;
  ASSERT_FALSE(Load(rec, Missing()));
  EXPECT_EQ(rec.Http.Host, "127.0.0.1");
  EXPECT_EQ(rec.Http.Port, 6060u);
  EXPECT_EQ(rec.RabbitMQ.Port, "5672");
  EXPECT_THAT(log_.Texts(),
              ElementsAre("error tools ConfigEmbedding Init MergeInConfig failed: open " +
                              Missing() + ": No such file or directory",
                          "info Using config file: " + Missing()));
}

// http.port is present in all three layers as 6060, 7070 and 7071, and the environment's 7071 must
// win. The other fields are missing from one or more layers and show which one is used next.
TEST_F(ConfigEmbeddingTest, LayersEnvironmentOverFileOverDefaults) {
  // The keys differ in case from the field table to check matching without regard to case. "extra"
  // belongs to no field and must be ignored.
  const auto path = WriteFile("c.json", R"({
    "HTTP": {"Port": 7070, "host": "10.0.0.1"},
    "rabbit_mq": {"port": 5673, "vhost": "v"},
    "Log": {"WITH_RESPONSE": true},
    "extra": {"x": 1}, "discoveryid": 9
  })");
  ScopedEnv port("CFGTEST_HTTP_PORT", "7071");
  ScopedEnv host("CFGTEST_HTTP_HOST", "");  // set but empty still counts
  // The expected "v" comes from the file, so this variable has to be absent, whatever environment
  // the tests are started in.
  ScopedEnv vhost("CFGTEST_RABBIT_MQ_VHOST", std::nullopt);
  TestRecord rec;
  ASSERT_FALSE(Load(rec, path));
  EXPECT_EQ(rec.Http.Port, 7071u);
  EXPECT_EQ(rec.Http.Host, "");
  EXPECT_EQ(rec.RabbitMQ.Port, "5673");
  EXPECT_EQ(rec.RabbitMQ.VHost, "v");
  EXPECT_TRUE(rec.Log.WithResponse);
  EXPECT_EQ(rec.DiscoveryID.load(), 9u);
  EXPECT_EQ(rec.Database.MaxOpenedConnections, 10);  // not in any layer
  // An exact match: a file that loads well leaves the info line and no error line.
  EXPECT_THAT(log_.Texts(), ElementsAre("info Using config file: " + path));
  // Marshal walks the field table, not the file, so an unknown key cannot show up.
  EXPECT_THAT(rec.Marshal("json"), Not(HasSubstr("extra")));
}

// The plain scalars arrive typed: 2.9 is truncated to 2 seconds and 5673 becomes text for the
// string port. The quoted '12' is text from the start.
TEST_F(ConfigEmbeddingTest, ReadsYamlFiles) {
  const auto path =
      WriteFile("c.yaml",
                "HTTP:\n  Port: 7000\n  read_timeout: 2.9\n"
                "rabbit_mq:\n  port: 5673\n  vhost: '12'\nlog:\n  with_response: True\n");
  TestRecord rec;
  ASSERT_FALSE(Load(rec, path));
  EXPECT_EQ(rec.Http.Port, 7000u);
  EXPECT_EQ(rec.Http.ReadTimeout, std::chrono::seconds(2));
  EXPECT_EQ(rec.RabbitMQ.Port, "5673");
  EXPECT_EQ(rec.RabbitMQ.VHost, "12");
  EXPECT_TRUE(rec.Log.WithResponse);
}

TEST_F(ConfigEmbeddingTest, UnreadableFilesAreLoggedAndSkipped) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // The files are written while this table is built. The first holds valid JSON with port 1, so
  // the default 6060 seen later proves that a file without an extension is not applied.
  // "list.json" parses, but its root is not a map.
  const std::vector<Case> cases = {
      {WriteFile("noext", R"({"http": {"port": 1}})"), R"(Unsupported Config Type "")"},
      {WriteFile("c.xml", "<x/>"), R"(Unsupported Config Type "xml")"},
      {WriteFile("bad.json", R"({"http": )"), "While parsing config: "},
      {WriteFile("list.json", "[1, 2]"), "While parsing config: expected a map"},
      {WriteFile("bad.yaml", "http: [1, 2\n"), "While parsing config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedEnv vhost("CFGTEST_RABBIT_MQ_VHOST", "fromenv");
    TestRecord rec;
    // The recorder belongs to the fixture, so lines from the previous case would upset the count
    // of two.
    log_.Clear();
    ASSERT_FALSE(Load(rec, c.path));
    EXPECT_EQ(rec.Http.Port, 6060u);
    EXPECT_EQ(rec.RabbitMQ.VHost, "fromenv");  // the environment still applies
    const auto lines = log_.Texts();
    // Stops here on a wrong count, before lines[0] is read.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                HasSubstr("error tools ConfigEmbedding Init MergeInConfig failed: " + c.reason));
  }
}

// Each row sets one variable, named without its prefix. Rows with `ok` false have no check, as
// Init must return an error for them.
TEST_F(ConfigEmbeddingTest, ConvertsEnvironmentText) {
  struct Case {
    const char* var;
    const char* text;
    bool ok;
    std::function<void(const TestRecord&)> check;
  };
  // Worked values: 0x1F90 is 4096 + 3840 + 144 = 8080, and 017 is octal, 8 + 7 = 15, which is why
  // "08" fails. 4294967296 is one above the 32-bit limit. The text field keeps "0x10" as written,
  // because only integer fields interpret prefixes.
  const std::vector<Case> cases = {
      {"HTTP_PORT", "0x1F90", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 8080u); }},
      {"HTTP_PORT", "0X1f90", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 8080u); }},
      {"HTTP_PORT", "0o17", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 15u); }},
      {"HTTP_PORT", "017", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 15u); }},
      {"HTTP_PORT", "0b101", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 5u); }},
      {"HTTP_PORT", "+42", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 42u); }},
      {"HTTP_PORT", "", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 0u); }},
      {"HTTP_PORT", "4294967295", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 4294967295u); }},
      {"HTTP_PORT", "4294967296", false, nullptr},
      {"HTTP_PORT", "-1", false, nullptr},
      {"HTTP_PORT", "99999999999999999999999", false, nullptr},
      {"HTTP_PORT", "abc", false, nullptr},
      {"HTTP_PORT", "0x", false, nullptr},
      {"HTTP_PORT", "08", false, nullptr},
      {"HTTP_PORT", "1.5", false, nullptr},
      {"HTTP_PORT", " 1", false, nullptr},
      {"DATABASE_MAX_OPENED_CONNECTIONS", "-9223372036854775808", true,
       [](auto& r) { EXPECT_EQ(r.Database.MaxOpenedConnections, INT64_MIN); }},
      {"DATABASE_MAX_OPENED_CONNECTIONS", "-0x10", true,
       [](auto& r) { EXPECT_EQ(r.Database.MaxOpenedConnections, -16); }},
      {"DATABASE_MAX_OPENED_CONNECTIONS", "9223372036854775808", false, nullptr},
      {"DISCOVERYID", "18446744073709551615", true,
       [](auto& r) { EXPECT_EQ(r.DiscoveryID.load(), UINT64_MAX); }},
      {"HTTP_READ_TIMEOUT", "30", true,
       [](auto& r) { EXPECT_EQ(r.Http.ReadTimeout, std::chrono::seconds(30)); }},
      {"LOG_WITH_RESPONSE", "TRUE", true, [](auto& r) { EXPECT_TRUE(r.Log.WithResponse); }},
      {"LOG_WITH_RESPONSE", "1", true, [](auto& r) { EXPECT_TRUE(r.Log.WithResponse); }},
      {"LOG_WITH_RESPONSE", "t", true, [](auto& r) { EXPECT_TRUE(r.Log.WithResponse); }},
      {"LOG_WITH_RESPONSE", "True", true, [](auto& r) { EXPECT_TRUE(r.Log.WithResponse); }},
      {"LOG_WITH_RESPONSE", "", true, [](auto& r) { EXPECT_FALSE(r.Log.WithResponse); }},
      {"LOG_WITH_RESPONSE", "yes", false, nullptr},
      {"LOG_WITH_RESPONSE", "TrUe", false, nullptr},
      {"RABBIT_MQ_PORT", "0x10", true, [](auto& r) { EXPECT_EQ(r.RabbitMQ.Port, "0x10"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.text);
    ScopedEnv env(std::string("CFGTEST_") + c.var, c.text);
    TestRecord rec;
    // Starts as true for empty text, which must turn it off, and as false for the others, so a row
    // expecting true cannot pass on the initial value.
    rec.Log.WithResponse = std::string_view(c.text).empty();  // so "" visibly resets it
    // The missing file leaves the variable as the one layer over the defaults. Its logged error
    // does not affect the returned one.
    Error err = Load(rec, Missing());
    ASSERT_EQ(!err, c.ok) << (err ? err.What() : "");
    if (c.ok) c.check(rec);
  }
}

TEST_F(ConfigEmbeddingTest, ConvertsFileValuesByFieldType) {
  struct Case {
    std::string json;
    bool ok;
    std::function<void(const TestRecord&)> check;
  };
  // Truncation comes before the range check: -0.5 becomes 0 and fits an unsigned field, while -1
  // does not. null counts as no value and leaves 6060. A number in place of the whole "http" group
  // is an error, as is a map or list where a single value belongs.
  const std::vector<Case> cases = {
      {R"({"http": {"port": 7070.9}})", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 7070u); }},
      {R"({"http": {"port": true}})", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 1u); }},
      {R"({"http": {"port": "0x1F90"}})", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 8080u); }},
      {R"({"http": {"port": -0.5}})", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 0u); }},
      {R"({"http": {"port": null}})", true, [](auto& r) { EXPECT_EQ(r.Http.Port, 6060u); }},
      {R"({"database": {"max_opened_connections": -3.7}})", true,
       [](auto& r) { EXPECT_EQ(r.Database.MaxOpenedConnections, -3); }},
      {R"({"http": {"port": 70000000000}})", false, nullptr},
      {R"({"http": {"port": -1}})", false, nullptr},
      {R"({"http": {"port": 1e30}})", false, nullptr},
      {R"({"http": {"port": {"a": 1}}})", false, nullptr},
      {R"({"http": 5})", false, nullptr},
      {R"({"log": {"with_response": 2}})", true, [](auto& r) { EXPECT_TRUE(r.Log.WithResponse); }},
      {R"({"log": {"with_response": 0.0}})", true,
       [](auto& r) { EXPECT_FALSE(r.Log.WithResponse); }},
      {R"({"log": {"with_response": "yes"}})", false, nullptr},
      {R"({"rabbit_mq": {"port": 5673}})", true,
       [](auto& r) { EXPECT_EQ(r.RabbitMQ.Port, "5673"); }},
      {R"({"rabbit_mq": {"port": 56.25}})", true,
       [](auto& r) { EXPECT_EQ(r.RabbitMQ.Port, "56.25"); }},
      {R"({"rabbit_mq": {"port": 1e21}})", true,
       [](auto& r) { EXPECT_EQ(r.RabbitMQ.Port, "1000000000000000000000"); }},
      {R"({"rabbit_mq": {"port": false}})", true, [](auto& r) { EXPECT_EQ(r.RabbitMQ.Port, "0"); }},
      {R"({"rabbit_mq": {"port": [1]}})", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // Each row overwrites the same file.
    const auto path = WriteFile("v.json", c.json);
    TestRecord rec;
    Error err = Load(rec, path);
    ASSERT_EQ(!err, c.ok) << (err ? err.What() : "");
    if (c.ok) c.check(rec);
  }
}

// One bad value comes from the file and one from the environment, and a single error must name
// both, separated by "; ". The file exists and parses, so nothing is logged before the conversion
// fails, and the info line is left out.
TEST_F(ConfigEmbeddingTest, ConversionFailuresAreReportedTogetherWithoutTheUsingLine) {
  ScopedEnv bad_bool("CFGTEST_LOG_WITH_RESPONSE", "yes");
  const auto path = WriteFile("c.json", R"({"http": {"port": 4294967296, "host": "h"}})");
  TestRecord rec;
  Error err = Load(rec, path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.What(),
            "tools ConfigEmbedding Init Unmarshal failed: cannot convert 'http.port' to uint32: "
            "4294967296 is out of range; cannot parse 'log.with_response' as bool: invalid syntax "
            "in \"yes\"");
  EXPECT_EQ(rec.Http.Host, "h");  // fields that did convert are set
  EXPECT_TRUE(log_.Lines().empty());
}

// Starts the tests from a loaded record: port 7070 from the file, the password from the
// environment and defaults elsewhere.
class ConfigEmbeddingMarshalTest : public ConfigEmbeddingTest {
 protected:
  void SetUp() override {
    // Must come first, as WriteFile needs the directory it creates.
    ConfigEmbeddingTest::SetUp();
    // Gone when SetUp returns; the tests still work because Init has stored the value in the
    // record by then. A failed ASSERT here keeps the test body from running.
    ScopedEnv password("CFGTEST_RABBIT_MQ_PASSWORD", "s3cret");
    ASSERT_FALSE(Load(rec_, WriteFile("c.json", R"({"http": {"port": 7070}, "extra": 1})")));
    ASSERT_EQ(rec_.RabbitMQ.Password, "s3cret");
  }
  TestRecord rec_;
};

TEST_F(ConfigEmbeddingMarshalTest, Json) {
  // Compared in full to pin the sorting, the indentation and the missing final line break. The
  // duration prints as its bare count, and "extra" from the file is absent.
  EXPECT_EQ(rec_.Marshal("json"), R"({
    "ConfigEmbedding": {},
    "DiscoveryID": 0,
    "database": {
        "max_opened_connections": 10
    },
    "http": {
        "host": "127.0.0.1",
        "port": 7070,
        "read_timeout": 0
    },
    "log": {
        "with_response": false
    },
    "rabbit_mq": {
        "password": "******",
        "port": "5672",
        "vhost": ""
    }
})");
  // Any unknown format name, and none, gives JSON too.
  EXPECT_EQ(rec_.Marshal("xml"), rec_.Marshal("json"));
  EXPECT_EQ(rec_.Marshal(""), rec_.Marshal("json"));
}

TEST_F(ConfigEmbeddingMarshalTest, Yaml) {
  // These two values are quoted for different reasons: "true" would read back as a boolean, which
  // YamlNeedsQuotes catches, while "a: b" and the mask are quoted by the emitter itself. The text
  // port 5672 gets quotes, the numeric port 7070 none.
  rec_.RabbitMQ.VHost = "true";
  rec_.Http.Host = "a: b";
  EXPECT_EQ(rec_.Marshal("yaml"),
            "ConfigEmbedding: {}\n"
            "DiscoveryID: 0\n"
            "database:\n"
            "  max_opened_connections: 10\n"
            "http:\n"
            "  host: \"a: b\"\n"
            "  port: 7070\n"
            "  read_timeout: 0\n"
            "log:\n"
            "  with_response: false\n"
            "rabbit_mq:\n"
            "  password: \"******\"\n"
            "  port: \"5672\"\n"
            "  vhost: \"true\"\n");
}

TEST_F(ConfigEmbeddingMarshalTest, YamlQuotesOnlyTextThatWouldReadAsSomethingElse) {
  // Covers the separate tests in YamlNeedsQuotes: empty text, reserved words, a signed number,
  // decimals, an exponent and a hexadecimal prefix.
  for (const char* quoted : {"", "5672", "-1", "1.5", "1e3", "0x1F", "yes", "off", "null", "~"}) {
    rec_.RabbitMQ.VHost = quoted;
    EXPECT_THAT(rec_.Marshal("yaml"), HasSubstr("  vhost: \"" + std::string(quoted) + "\"\n"));
  }
  // Values that begin like numbers or hold colons and slashes but still read as text. "1.2.3"
  // parses as far as "1.2", so it is no number.
  for (const char* plain :
       {"127.0.0.1", "http://127.0.0.1:6060", "/tmp/platform/file-xml.log", "guest", "1.2.3"}) {
    rec_.RabbitMQ.VHost = plain;
    EXPECT_THAT(rec_.Marshal("yaml"), HasSubstr("  vhost: " + std::string(plain) + "\n"));
  }
}

// Groups follow in sorted order with their names joined by underscores. The empty
// "ConfigEmbedding" map gives no line, the password stays masked, and an empty text still gets its
// line, with nothing after the equals sign.
TEST_F(ConfigEmbeddingMarshalTest, EnvListsTopLevelLeavesFirst) {
  rec_.Log.WithResponse = true;
  EXPECT_EQ(rec_.Marshal("env"),
            "CFGTEST_DISCOVERYID=0\n"
            "CFGTEST_DATABASE_MAX_OPENED_CONNECTIONS=10\n"
            "CFGTEST_HTTP_HOST=127.0.0.1\n"
            "CFGTEST_HTTP_PORT=7070\n"
            "CFGTEST_HTTP_READ_TIMEOUT=0\n"
            "CFGTEST_LOG_WITH_RESPONSE=true\n"
            "CFGTEST_RABBIT_MQ_PASSWORD=******\n"
            "CFGTEST_RABBIT_MQ_PORT=5672\n"
            "CFGTEST_RABBIT_MQ_VHOST=\n");
}

TEST_F(ConfigEmbeddingMarshalTest, JsonEscapesText) {
  // Holds a quote, a backslash and a line break; in the raw string below, \n is a backslash and an
  // n, the escaped form.
  rec_.RabbitMQ.VHost = "a\"b\\c\n";
  EXPECT_THAT(rec_.Marshal("json"), HasSubstr(R"("vhost": "a\"b\\c\n")"));
}

// Needs neither files nor a logger, so it does without the fixture. With no Init call there is no
// record to walk, and Marshal returns the message in place of JSON.
TEST(ConfigEmbeddingBeforeInit, MarshalReportsTheMissingRecord) {
  TestRecord rec;
  EXPECT_EQ(rec.Marshal("json"), "error while decode config struct");
}

}  // namespace
}  // namespace tools
