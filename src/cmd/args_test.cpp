/*
 * Checks ParseArgs with whole command lines, both accepted and refused, and ResolveConfigPath with
 * fixed directories. The refused ones are judged by their EarlyExit: status, empty output and a
 * single error line.
 */
#include "cmd/args.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Puts a program path in front, as a shell would; its last component, "file-xml", is what the
// error lines begin with.
std::expected<Args, EarlyExit> Parse(std::vector<const char*> argv) {
  argv.insert(argv.begin(), "/usr/local/bin/file-xml");
  return ParseArgs(static_cast<int>(argv.size()), argv.data());
}

TEST(ParseArgs, AcceptsEachCommandWithItsOptions) {
  struct Case {
    std::vector<const char*> argv;
    std::string command, config, format;
  };
  // Covers --config before and after the command, and --format both with a separate value and with
  // "=".
  const std::vector<Case> cases = {
      {{"version"}, "version", "", ""},
      {{"run"}, "run", "", ""},
      {{"echo"}, "echo", "", ""},
      {{"--config", "/etc/c.json", "echo", "--format", "yaml"}, "echo", "/etc/c.json", "yaml"},
      {{"echo", "--format=env", "--config", "/x/y.json"}, "echo", "/x/y.json", "env"},
      {{"--config", "-", "run"}, "run", "-", ""},
  };
  for (const auto& c : cases) {
    auto args = Parse(c.argv);
    ASSERT_TRUE(args.has_value()) << args.error().err;
    EXPECT_EQ(args->Command, c.command);
    EXPECT_EQ(args->Config, c.config);
    EXPECT_EQ(args->Echo.Format, c.format);
  }
}

TEST(ParseArgs, ErrorsAreOneLineWithStatusOne) {
  // In order: no command, an unknown command, an unknown option, two options without their value,
  // two commands at once, and --format given to a command that does not have it.
  const std::vector<std::vector<const char*>> cases = {
      {},           {"bogus"},          {"--bogus", "run"},         {"echo", "--format"},
      {"--config"}, {"run", "version"}, {"run", "--format", "env"},
  };
  for (const auto& argv : cases) {
    auto args = Parse(argv);
    ASSERT_FALSE(args.has_value());
    EXPECT_EQ(args.error().status, 1);
    EXPECT_EQ(args.error().out, "");
    EXPECT_THAT(args.error().err, StartsWith("file-xml: error: "));
    EXPECT_EQ(std::count(args.error().err.begin(), args.error().err.end(), '\n'), 1)
        << args.error().err;
  }
  EXPECT_EQ(Parse({}).error().err, "file-xml: error: A subcommand is required\n");
}

TEST(ParseArgs, HelpShowsTheHelpTextsAndExitsZero) {
  auto top = Parse({"--help"});
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().status, 0);
  for (const char* text : {"Show context-sensitive help.", "--config", "Config path", "run",
                           "Run server", "echo", "echo config", "version", "Version"})
    EXPECT_THAT(top.error().out, HasSubstr(text));

  // Help asked for after a command describes that command, so the text of --format appears here.
  auto echo = Parse({"echo", "-h"});
  ASSERT_FALSE(echo.has_value());
  EXPECT_EQ(echo.error().status, 0);
  EXPECT_THAT(echo.error().out, HasSubstr("What format to use for output: env/yaml/json"));
}

TEST(ParseArgs, RelativeConfigIsResolvedAgainstTheWorkingDirectory) {
  // The directory conf need not exist, since ".." is removed from the text alone.
  auto args = Parse({"--config", "conf/../c.json", "version"});
  ASSERT_TRUE(args.has_value());
  EXPECT_EQ(args->Config, (std::filesystem::current_path() / "c.json").string());
}

TEST(ResolveConfigPath, MakesPathsAbsolute) {
  struct Case {
    const char* raw;
    const char* want;
  };
  // Only "~/" is expanded: "~other/c.json" counts as a relative path and is joined to the working
  // directory. "../c.json" climbs from /work/dir to /work.
  for (const auto& c : std::vector<Case>{
           {"", ""},
           {"-", "-"},
           {"c.json", "/work/dir/c.json"},
           {"./a/../c.json", "/work/dir/c.json"},
           {"../c.json", "/work/c.json"},
           {"~/c.json", "/home/me/c.json"},
           {"~other/c.json", "/work/dir/~other/c.json"},
           {"/etc//x/./c.json", "/etc/x/c.json"},
           {"conf/", "/work/dir/conf"},
       })
    EXPECT_EQ(ResolveConfigPath(c.raw, "/work/dir", "/home/me"), c.want) << c.raw;
}

}  // namespace
}  // namespace cmd
