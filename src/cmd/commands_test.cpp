/*
 * Tests the processor count, the echo output and the version line through string streams. The
 * affinity mask and the configuration record they touch outlive a single test, so the mask is put
 * back at once and the record is initialised before use.
 */
#include "cmd/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/system/version.hpp"

namespace cmd {
namespace {

using ::testing::StartsWith;

TEST(RuntimeConfig, CountsOnlyTheProcessorsInTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
  // Picks a processor the process may really use; number 0 need not be in the mask.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);

  std::ostringstream out;
  const int cpus = runtimeConfig(out);
  // Restored before the expectations, and needed for the last one, which counts the original mask.
  ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);

  EXPECT_EQ(cpus, 1);
  EXPECT_EQ(out.str(), "Running with 1 CPUs\n");
  EXPECT_EQ(ProcessorCount(), CPU_COUNT(&original));
}

// The whole output of echo for the built-in defaults, as committed.
std::string EchoOfDefaults(const std::string& format) {
  std::ifstream in(std::string(FILEXML_SOURCE_DIR) + "/src/cmd/testdata/echo-defaults." + format);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Echo, PrintsHeadersThenTheRecordAndALineBreak) {
  // A missing file is no error and leaves the built-in defaults, which the committed files show.
  ASSERT_FALSE(config::Initialize(config::Instance(), "/nonexistent/file-xml/config.json"));
  // Unknown and empty format names fall back to JSON.
  for (const auto& [format, want] : std::vector<std::pair<std::string, std::string>>{
           {"json", "json"}, {"yaml", "yaml"}, {"env", "env"}, {"xml", "json"}, {"", "json"}}) {
    std::ostringstream out;
    Echo(format, out);
    EXPECT_EQ(out.str(), EchoOfDefaults(want)) << format;
  }
}

TEST(PrintVersion, UsesTheProgramVersionAsSet) {
  tools::testing::ScopedProgramVersion version("9.8.7");
  std::ostringstream out;
  PrintVersion(out);
  EXPECT_EQ(out.str(), "Version: 9.8.7\n");
}

}  // namespace
}  // namespace cmd
