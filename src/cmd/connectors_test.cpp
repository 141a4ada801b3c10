/*
 * Checks the compiled-in row and the version set from it, then the lookup with small tables
 * written in place, some broken and some merely incomplete.
 */
#include "cmd/connectors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/system/version.hpp"

namespace cmd {
namespace {

using ::testing::HasSubstr;

TEST(Connectors, CompiledInTableHoldsThisPluginsRow) {
  auto table = DecodeConnectors(ConnectorsJson());
  ASSERT_TRUE(table.has_value()) << table.error().What();
  ASSERT_TRUE(table->contains("file_xml"));
  EXPECT_EQ(table->at("file_xml").Version, "2.7.1");
  EXPECT_EQ(table->at("file_xml").Port, "9654");

  ASSERT_FALSE(initVersion());
  EXPECT_EQ(tools::ProgramVersion(), "2.7.1");
}

TEST(Connectors, VersionLookupFailures) {
  EXPECT_EQ(ConnectorVersion(R"({"file_csv": {"version": "1.0.0"}})", "file_xml").error().What(),
            "cannot find key for plugin file_xml in CONNECTORS.json file");
  // In order: cut-off text, a root that is no object, a row that is no object, and a version that
  // is a number.
  for (const char* broken :
       {R"({"file_xml": )", "[]", R"({"file_xml": "2.7.1"})", R"({"file_xml": {"version": 2}})"}) {
    auto v = ConnectorVersion(broken, "file_xml");
    ASSERT_FALSE(v.has_value()) << broken;
    EXPECT_THAT(v.error().What(), HasSubstr("CONNECTORS.json")) << broken;
  }
  // A row without "version" is valid and yields an empty one; the unknown member is ignored.
  EXPECT_EQ(*ConnectorVersion(R"({"file_xml": {"port": "1", "extra": 3}})", "file_xml"), "");
}

}  // namespace
}  // namespace cmd
