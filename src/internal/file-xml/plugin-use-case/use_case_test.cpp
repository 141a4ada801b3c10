#include "internal/file-xml/plugin-use-case/use_case.hpp"

#include <gtest/gtest.h>

#include "tools/json/codec.hpp"
#include "tools/version.hpp"

namespace internal::file_xml::plugin_use_case {
namespace {

TEST(Info, SelfDescriptionByteForByte) {
  ::tools::SetProgramVersion("2.7.1");
  auto info = NewUseCase()->Info(::tools::Context());
  auto json = ::tools::json::Marshal(info);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"plugin_name":"file-xml","datasource_types":[{"name":"file-xml","logo_link":"/static/connectors/xml.svg","title":"","translation":[{"region":"ru","value":"xml"}]}],"version":"2.7.1","type":["dataset"],"source_type":"","cache_type":"","status":false,"connect_fields":null,"additional_connect_fields":null,"query_view":1,"query_fields":[]})");
  ::tools::SetProgramVersion("9.9.9");
  EXPECT_EQ(NewUseCase()->Info(::tools::Context()).Version, "9.9.9");
}

}  // namespace
}  // namespace internal::file_xml::plugin_use_case
