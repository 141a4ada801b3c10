/*
 * Pins down the JSON form of the plugin records: member names, member order, and null against
 * empty lists. Values are marshalled and compared with literal text, and several are read back to
 * show that nothing is lost on the way. Failed reads are checked by their message or path, which
 * must lead to the exact nested member.
 */
#include "tools/types/types.hpp"

#include <gtest/gtest.h>

#include "tools/types/authentication_info.hpp"

namespace tools::types {
namespace {

// A failed marshal is reported here and yields an empty string, so the caller's comparison fails
// as well instead of the test stopping on a missing value.
template <class T>
std::string Json(const T& v) {
  auto r = json::Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().What();
  return r.value_or("");
}

TEST(ColumnType, ToString) {
  // The enum has a fixed 64-bit underlying type, so casting 7 or -1 to it is well defined.
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "string"}, {1, "int"}, {2, "timestamp"}, {3, "bool"}, {7, "string"}, {-1, "string"}};
  for (auto [code, text] : cases) EXPECT_EQ(ToString(static_cast<ColumnType>(code)), text) << code;
  EXPECT_EQ(ToString(ColumnTypeDate), "timestamp");
}

TEST(ColumnInfo, WrittenUnderFieldNames) {
  ColumnInfo c{"Дата", "0", "date", ColumnTypeDate};
  EXPECT_EQ(Json(c), R"({"Name":"Дата","Path":"0","Type":"date","BaseType":2})");
  EXPECT_EQ(Json(ColumnInfo{}), R"({"Name":"","Path":"","Type":"","BaseType":0})");
}

TEST(ColumnInfo, ReadIgnoringCaseButNotSnakeCase) {
  auto c = json::Unmarshal<ColumnInfo>(
               R"({"name":"n","PATH":"3","type":"string","base_type":3,"unknown":1})")
               .value();
  // "name", "PATH" and "type" match despite their case, but "base_type" is not "BaseType": its 3
  // is ignored and the default stays.
  EXPECT_EQ(c, (ColumnInfo{"n", "3", "string", ColumnTypeString}));
  c = json::Unmarshal<ColumnInfo>(R"({"basetype":-1})").value();
  // Reading keeps codes that have no enumerator and does not reject or clamp them.
  EXPECT_EQ(c.BaseType, static_cast<ColumnType>(-1));
  EXPECT_EQ(json::Unmarshal<ColumnInfo>(R"({"BaseType":"1"})").error().What(),
            "tools json: field BaseType: cannot read string as int64");
}

TEST(AuthenticationInfo, ToBase64OfCompactJson) {
  // The last id is the largest unsigned 64-bit value, which a signed integer or a double could not
  // carry exactly.
  const std::pair<AuthenticationInfo, std::string> cases[] = {
      {{}, "eyJpZCI6MCwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ=="},
      {{7, "ab", true}, "eyJpZCI6NywidXNlcm5hbWUiOiJhYiIsInNoYXJlZCI6dHJ1ZX0="},
      {{18446744073709551615u, "<admin>", true},
       "eyJpZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsInVzZXJuYW1lIjoiXHUwMDNjYWRtaW5cdTAwM2UiLCJzaGFyZWQiOnR"
       "ydWV9"},
  };
  for (const auto& [info, want] : cases) EXPECT_EQ(info.ToBase64(), want) << info.Username;
  EXPECT_EQ(Json(AuthenticationInfo{}), R"({"id":0,"username":"","shared":false})");
}

TEST(FieldInfo, EveryMemberInOrder) {
  FieldInfo f;
  f.Labels = {{"ru", "Файл"}, {"en", "File"}};
  // Engages the list without elements, so help is written [] while the untouched placeholder is
  // written null.
  f.Help.emplace();
  f.Type = "file";
  f.Name = "file";
  f.FileType = {PluginFileTypeJson};
  f.KeepSecure = true;
  EXPECT_EQ(Json(f),
            R"({"labels":[{"region":"ru","value":"Файл"},{"region":"en","value":"File"}],)"
            R"("placeholder":null,"help":[],"string_format_parameters":null,"type":"file",)"
            R"("name":"file","value":"","multi_value":null,"file_type":[".json"],)"
            R"("validation":null,"keep_secure":true})");
  EXPECT_EQ(json::Unmarshal<FieldInfo>(Json(f)).value(), f);
}

TEST(Rule, OptionalsAndNestedFilters) {
  Rule r;
  r.TableName = {"t"};
  r.JoinColumn = "id";
  r.Limit = 10;
  // The double 1.0 is written as 1, and must read back as a double for the comparison with r to
  // hold.
  RuleFilter inner{"b", "in", boost::json::array{1.0, "x"}, "", "", std::nullopt};
  r.Filter = {RuleFilter{"a", "eq", 12.5, "and", "g1", std::vector<RuleFilter>{inner}}};
  const std::string text =
      R"({"table_name":["t"],"foreign_key":null,"join_table":null,"join_column":"id",)"
      R"("join_type":null,"group":null,"column":null,"sort":null,"filter":[{"name":"a",)"
      R"("action":"eq","value":12.5,"logical":"and","group_uid":"g1","child":[{"name":"b",)"
      R"("action":"in","value":[1,"x"],"logical":"","group_uid":"","child":null}]}],)"
      R"("select":null,"limit":10,"offset":null})";
  EXPECT_EQ(Json(r), text);
  EXPECT_EQ(json::Unmarshal<Rule>(text).value(), r);

  // The first child {} is valid, so the error lies in child[1], whose own child[0] has a number
  // for its name; the path must name each level with its index.
  auto bad = json::Unmarshal<Rule>(R"({"filter":[{"child":[{},{"child":[{"name":1}]}]}]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(As<json::TypeError>(bad.error())->Path(), "filter[0].child[1].child[0].name");
}

TEST(DatasourceType, AndDatasetListItem) {
  DatasourceType d{"file_xml", "/logo.svg", "File-xml", std::vector<LabelLanguage>{}};
  EXPECT_EQ(Json(d),
            R"({"name":"file_xml","logo_link":"/logo.svg","title":"File-xml","translation":[]})");
  // An unset optional is written null, which has to stay distinct from an explicit false.
  EXPECT_EQ(Json(ResultDatasetList{"1", "n", std::nullopt}),
            R"({"id":"1","name":"n","next":null})");
  EXPECT_EQ(Json(ResultDatasetList{"1", "n", false}), R"({"id":"1","name":"n","next":false})");
}

}  // namespace
}  // namespace tools::types
