/*
 * Pins down the JSON form of the plugin client's request and response records, in both directions.
 * Write cases wrap a record in a closure that the parameterized test runs and compares byte for
 * byte with the expected text, so member order, key spelling and number format all count. The
 * remaining tests parse literal bodies and look at the resulting members or at the path a type
 * error reports. Throughout, an optional member that was never set is kept apart from one that
 * holds an empty list.
 */
#include "tools/remote/plugin-client/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace tools::remote::plugin_client {
namespace {

using types::ColumnInfo;
using types::DataType;
using types::FieldValue;
using types::Row;

// A failed marshal comes back as text starting with "error: ", so a comparison with the expected
// JSON fails and shows the reason in its message. The parameter is a non-const reference, so
// callers need an lvalue.
template <class T>
std::string Json(T& v) {
  auto r = json::Marshal(v);
  return r ? *r : "error: " + r.error().What();
}

// Builds a string table whose cells are matched to the keys by position: keys {"1", "0"} with row
// {"y", "x"} put "y" under "1" and "x" under "0".
types::StringRows Table(std::vector<std::string> keys,
                        std::vector<std::vector<std::string_view>> rows) {
  types::StringRows t(std::move(keys));
  for (const auto& r : rows) t.AddRow(r);
  return t;
}

// Holding a closure instead of a record lets one parameter type cover records of unrelated types.
// The marshalling happens inside the test body, not while the cases are being built.
struct WriteCase {
  std::string name;
  std::function<std::string()> write;
  std::string want;
};

class WriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteTest, Bytes) {
  EXPECT_EQ(GetParam().write(), GetParam().want);
}

// The closure owns a copy of the record. It has to be mutable because Json takes a non-const
// reference, and captured copies are const in an ordinary lambda.
template <class T>
std::function<std::string()> Of(T v) {
  return [v]() mutable { return Json(v); };
}

// An unset optional is written as null and an empty list as [], which is what separates
// ChunkNeverSet from ChunkEmptyComplete. Row keys come out sorted, whatever order they were given
// in: the table with keys {"1", "0"} is written with "0" first. NaN becomes null, 1.0 becomes 1,
// 972340869415089700 keeps its plain digits and 1e21 turns to exponent form as 1e+21. The case
// name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Records, WriteTest,
    testing::Values(
        WriteCase{"ChunkNeverSet", Of(DataChunk{}),
                  R"({"data":null,"progress":0,"total":0,"complete":false,"error":""})"},
        WriteCase{"ChunkEmptyComplete", Of(DataChunk{DataType(std::vector<Row>{}), 0, 0, true, ""}),
                  R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"},
        WriteCase{
            "ChunkError", Of(DataChunk{{}, 0, 0, false, "file not found"}),
            R"({"data":null,"progress":0,"total":0,"complete":false,"error":"file not found"})"},
        WriteCase{
            "ChunkStringRows",
            Of(DataChunk{DataType(Table({"1", "0"}, {{"y", "x"}, {"b", "a"}})), 0, 0, false, ""}),
            R"({"data":[{"0":"x","1":"y"},{"0":"a","1":"b"}],"progress":0,"total":0,)"
            R"("complete":false,"error":""})"},
        WriteCase{
            "ChunkNaNRow",
            Of(DataChunk{DataType(std::vector<Row>{
                             {{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", "x"}}}),
                         3, 4, false, ""}),
            R"({"data":[{"a":null,"b":"x"}],"progress":3,"total":4,"complete":false,"error":""})"},
        WriteCase{"ColumnsNoProgressType",
                  Of(GetColumnsResponse{std::vector<ColumnInfo>{{"a", "0", "string", {}}}, {}}),
                  R"({"columns":[{"Name":"a","Path":"0","Type":"string","BaseType":0}],)"
                  R"("progress_type":null})"},
        WriteCase{"ColumnsWithProgressType",
                  Of(GetColumnsResponse{std::vector<ColumnInfo>{}, types::ProgressTypeRows}),
                  R"({"columns":[],"progress_type":2})"},
        WriteCase{"ConnectRequest",
                  Of(ConnectRequest{std::vector<FieldValue>{{"file", "f.xml", {}}}}),
                  R"({"connect_fields":[{"name":"file","value":"f.xml","multi_value":null}]})"},
        WriteCase{"LoadDataRequest", Of(LoadDataRequest{{}, std::vector<FieldValue>{}, {}, 100}),
                  R"({"connect_fields":null,"query_fields":[],"columns":null,"limit":100})"},
        WriteCase{"GetRowsRequest",
                  Of(GetRowsRequest{{}, {}, 10, 20, "name", types::SortOrderDesc}),
                  R"({"connect_fields":null,"query_fields":null,"limit":10,"offset":20,)"
                  R"("order_by":"name","sort_order":2})"},
        WriteCase{"GetRowsResponse",
                  Of(GetRowsResponse{DataType(std::vector<Row>{{{"b", 1.0}, {"a", 1e21}}}), 1}),
                  R"({"rows":[{"a":1e+21,"b":1}],"total":1})"},
        WriteCase{"DatasetListRequest", Of(DatasetListRequest{}),
                  R"({"connectFields":null,"queryFields":null})"},
        WriteCase{
            "DatasetListResponse",
            Of(DatasetListResponse{std::vector<types::ResultDatasetList>{{"1", "d", true}}, 1}),
            R"({"rows":[{"id":"1","name":"d","next":true}],"total":1})"},
        WriteCase{"DatasetTableRequest", Of(DatasetTableRequest{}),
                  R"({"connect_fields":null,"query_fields":null})"},
        WriteCase{"DatasetTableResponse",
                  Of(DatasetTableResponse{
                      std::vector<TableColumn>{{"k", {}}},
                      std::vector<Row>{{{"z", "1"}, {"k", 972340869415089700.0}}}, 1}),
                  R"({"columns":[{"key":"k","labels":null}],)"
                  R"("rows":[{"k":972340869415089700,"z":"1"}],"total":1})"},
        WriteCase{"GetDSNRequest", Of(GetDSNRequest{}), R"({"connect_fields":null})"},
        WriteCase{"GetDSNResponse", Of(GetDSNResponse{"host=db"}), R"({"DSN":"host=db"})"},
        WriteCase{"GetAggregateRequest", Of(GetAggregateRequest{{}, std::vector<types::Rule>{}}),
                  R"({"connect_fields":null,"rule_group":[]})"},
        WriteCase{"GetAggregateResponse", Of(GetAggregateResponse{}), R"({"rows":null})"},
        WriteCase{"CountAggregateRequest", Of(CountAggregateRequest{}),
                  R"({"connect_fields":null,"rule_group":null})"},
        WriteCase{"CountAggregateResponse", Of(CountAggregateResponse{7}), R"({"total":7})"},
        WriteCase{"TableListRequest", Of(TableListRequest{{}, 5, 10}),
                  R"({"connect_fields":null,"offset":5,"limit":10})"},
        WriteCase{
            "TableListResponse",
            Of(TableListResponse{
                std::vector<TableListResponseTable>{
                    {"t", "public", std::vector<TableListResponseTableColumn>{{"id", "int"}}}},
                1}),
            R"({"rows":[{"name":"t","scheme":"public","columns":[{"name":"id","type":"int"}]}],)"
            R"("total":1})"}),
    [](const auto& info) { return info.param.name; });

// Sets some members and leaves the others alone, so the expected text also fixes how untouched
// ones are written: unset lists as null, strings as "" and the status flag as false.
TEST(InfoResponse, EveryMemberInOrder) {
  InfoResponse info;
  info.PluginName = "File-xml";
  info.DatasourceTypes = {{"file_xml", "/logo.svg", "File-xml", std::nullopt}};
  info.Version = "2.7.1";
  info.Type = {types::PluginTypeDataset};
  info.QueryView = types::PluginQueryViewFile;
  // A default FieldInfo is enough to bring out its complete key list, because unset members are
  // written as null or "" and not left out.
  info.QueryFields = {types::FieldInfo{}};
  EXPECT_EQ(Json(info),
            R"({"plugin_name":"File-xml","datasource_types":[{"name":"file_xml",)"
            R"("logo_link":"/logo.svg","title":"File-xml","translation":null}],"version":"2.7.1",)"
            R"("type":["dataset"],"source_type":"","cache_type":"","status":false,)"
            R"("connect_fields":null,"additional_connect_fields":null,"query_view":1,)"
            R"("query_fields":[{"labels":null,"placeholder":null,"help":null,)"
            R"("string_format_parameters":null,"type":"","name":"","value":"",)"
            R"("multi_value":null,"file_type":null,"validation":null,"keep_secure":false}]})");
  // Reading the text back must give an equal record, so null has to return as an unset optional
  // and not as an empty list.
  EXPECT_EQ(json::Unmarshal<InfoResponse>(Json(info)).value(), info);
}

// Keys match without regard to case, as "Query_Fields" shows. A column may be spelled either
// "path" and "base_type" or "Path" and "BaseType"; the body uses one style per column, and both
// must fill the same members.
TEST(LoadDataRequest, ReadsPlatformBody) {
  auto r = json::Unmarshal<LoadDataRequest>(
      R"({"connect_fields":null,"Query_Fields":[{"name":"file","value":"a.xml",)"
      R"("multi_value":["x"]}],"columns":[{"name":"A","path":"0","type":"string","base_type":3},)"
      R"({"Name":"B","Path":"1","Type":"int","BaseType":1}],"limit":1000})");
  // Stops here on failure, since the lines below dereference the result.
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // An explicit null leaves the optional unset, just as a missing key does in the other tests.
  EXPECT_FALSE(r->ConnectFields.has_value());
  EXPECT_EQ(r->QueryFields,
            (std::vector<FieldValue>{{"file", "a.xml", std::vector<std::string>{"x"}}}));
  // The numbers 3 and 1 in the body must arrive as the string and number column types.
  EXPECT_EQ(r->Columns, (std::vector<ColumnInfo>{{"A", "0", "string", types::ColumnTypeString},
                                                 {"B", "1", "int", types::ColumnTypeNumber}}));
  EXPECT_EQ(r->Limit, 1000);
}

// A value of the wrong JSON kind must fail the read and name where it sits, with zero-based
// indexes: in the second case the first column {} is accepted, so the error points at columns[1].
// Numbers are not taken from strings, and 1.5 is refused for the integer limit instead of being
// cut to 1.
TEST(LoadDataRequest, WrongKindNamesThePath) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"columns":[{"Name":1}]})", "columns[0].Name"},
      {R"({"columns":[{},{"BaseType":"1"}]})", "columns[1].BaseType"},
      {R"({"query_fields":[{"multi_value":[1]}]})", "query_fields[0].multi_value[0]"},
      {R"({"limit":"10"})", "limit"},
      {R"({"limit":1.5})", "limit"},
  };
  // The ASSERT checks return from the whole test, so the first body that fails one of them also
  // ends the remaining cases.
  for (const auto& [body, path] : cases) {
    auto r = json::Unmarshal<LoadDataRequest>(body);
    ASSERT_FALSE(r.has_value()) << body;
    // The error must be of the type that carries a path; the null check comes before the pointer
    // is used.
    const auto* e = As<json::TypeError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().What();
    EXPECT_EQ(e->Path(), path);
  }
}

// This record uses camel-case keys, unlike the other requests here. "QUERYFIELDS" still matches
// because case is ignored, and a field given just a name gets an empty value and no multi-value
// list.
TEST(DatasetListRequest, CamelCaseKeys) {
  auto r =
      json::Unmarshal<DatasetListRequest>(R"({"connectFields":[{"name":"a"}],"QUERYFIELDS":[]})")
          .value();
  EXPECT_EQ(r.ConnectFields, (std::vector<FieldValue>{{"a", "", std::nullopt}}));
  EXPECT_EQ(r.QueryFields, std::vector<FieldValue>{});
  // Snake case is another key, not another spelling of it.
  r = json::Unmarshal<DatasetListRequest>(R"({"connect_fields":[],"query_fields":[]})").value();
  // The second parse replaced the whole record, so these are not leftovers of the first: the
  // unknown snake-case keys were skipped without an error and both members stayed unset.
  EXPECT_FALSE(r.ConnectFields.has_value());
  EXPECT_FALSE(r.QueryFields.has_value());
}

// Reads partial bodies: keys that are absent, such as "progress" or "columns", do not make the
// read fail.
TEST(Responses, ReadBack) {
  EXPECT_EQ(json::Unmarshal<GetDSNResponse>(R"({"dsn":"x"})").value().DSN, "x");
  auto t = json::Unmarshal<TableListResponse>(R"({"rows":[{"name":"t"}],"total":3})").value();
  // The JSON key "total" fills the member called Count, and "rows" fills Table.
  EXPECT_EQ(t.Count, 3);
  ASSERT_TRUE(t.Table.has_value());
  EXPECT_EQ(t.Table->at(0).Name, "t");
  auto c = json::Unmarshal<DataChunk>(R"({"data":[{"0":"x"}],"complete":true,"error":""})").value();
  // Rows parsed from JSON must compare equal to a table built in memory from the same key and
  // cell.
  EXPECT_EQ(c.Data, DataType(Table({"0"}, {{"x"}})));
  EXPECT_TRUE(c.Complete);
  auto g = json::Unmarshal<GetColumnsResponse>(R"({"progress_type":1})").value();
  EXPECT_EQ(g.ProgressType, types::ProgressTypeBytes);
  // 1 is accepted above, while 128 must fail the read instead of being wrapped into some other
  // value.
  EXPECT_FALSE(json::Unmarshal<GetColumnsResponse>(R"({"progress_type":128})").has_value());
}

}  // namespace
}  // namespace tools::remote::plugin_client
