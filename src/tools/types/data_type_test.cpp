/*
 * Checks that generic rows, StringRows and JsonRows held by a DataType compare as equal and
 * serialize to the same JSON. Small builders fill the tables, json::Append turns them into text,
 * and the text is compared byte for byte, so key order and escaping are under test too. Writing
 * goes through both a mutable and a const reference, since only the mutable path may change the
 * stored rows. The remaining tests cover reading, how long viewed text stays alive, and exact size
 * limits.
 */
#include "tools/types/data_type.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <limits>

namespace tools::types {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes a mutable reference so that json::Append may replace a direct NaN or infinity in the
// caller's rows with null; tests that look at the rows afterwards depend on this.
Result<std::string> Write(DataType& d) {
  std::string out;
  if (auto st = json::Append(out, d); !st) return Fail(st.error());
  return out;
}

// The const parameter selects writing that leaves the rows as they were, while the text must match
// what Write gives.
Result<std::string> WriteConst(const DataType& d) {
  std::string out;
  if (auto st = json::Append(out, d); !st) return Fail(st.error());
  return out;
}

StringRows Table(std::vector<std::string> keys, std::vector<std::vector<std::string_view>> rows) {
  StringRows t(std::move(keys));
  for (const auto& r : rows) t.AddRow(r);
  return t;
}

// SIZE_MAX switches the size limit off in practice, so a refused row here is a test failure and
// not an expected outcome.
JsonRows Written(std::vector<std::string> keys, std::vector<std::vector<std::string_view>> rows) {
  JsonRows t(std::move(keys));
  for (const auto& r : rows) EXPECT_TRUE(t.AddRow(r, SIZE_MAX));
  return t;
}

struct WriteCase {
  std::string name;
  DataType data;
  std::string want;
};

class DataTypeWriteTest : public testing::TestWithParam<WriteCase> {};

TEST_P(DataTypeWriteTest, Bytes) {
  // Written as const first: the mutable write may turn NaN into null in d, and the const check
  // would then no longer meet the original value.
  DataType d = GetParam().data;
  EXPECT_EQ(WriteConst(d).value_or("error"), GetParam().want);
  EXPECT_EQ(Write(d).value_or("error"), GetParam().want);
}

// Keys sort as text, so "10" comes before "9". With a repeated key the last column wins: keys 9,
// 10, 0, 9 over a, b, c, d give "9":"d", and "a" is not written.
INSTANTIATE_TEST_SUITE_P(
    Rows, DataTypeWriteTest,
    testing::Values(
        WriteCase{"NeverSet", DataType(), "null"},
        WriteCase{"Empty", DataType(std::vector<Row>{}), "[]"},
        WriteCase{"EmptyStringRows", DataType(StringRows({"0"})), "[]"},
        WriteCase{"EmptyRows", DataType(std::vector<Row>{{}, {}}), "[{},{}]"},
        WriteCase{
            "SortedKeysAndKinds",
            DataType(std::vector<Row>{
                {{"b", "x"},
                 {"a", 12.5},
                 {"B", true},
                 {"10", nullptr},
                 {"9", 1e21},
                 {"n", boost::json::object{{"z", 1.0}, {"y", boost::json::array{"<"}}}}}}),
            R"([{"10":null,"9":1e+21,"B":true,"a":12.5,"b":"x","n":{"y":["\u003c"],"z":1}}])"},
        WriteCase{"BigDouble", DataType(std::vector<Row>{{{"v", 972340869415089700.0}}}),
                  R"([{"v":972340869415089700}])"},
        WriteCase{
            "NaNDirectlyInRow",
            DataType(std::vector<Row>{{{"a", kNaN}, {"b", "x"}}, {{"c", kInf}, {"d", -kInf}}}),
            R"([{"a":null,"b":"x"},{"c":null,"d":null}])"},
        WriteCase{"StringRowsSortedWithDuplicateKeys",
                  DataType(Table({"9", "10", "0", "9"},
                                 {{"a", "b", "c", "d"}, {"\"q\"", "", "é\n", "<&>"}})),
                  R"([{"0":"c","10":"b","9":"d"},{"0":"é\n","10":"","9":"\u003c\u0026\u003e"}])"},
        WriteCase{"StringRowsWithoutKeys", DataType(Table({}, {{}, {}})), "[{},{}]"},
        WriteCase{"EmptyJsonRows", DataType(JsonRows({"0"})), "[]"},
        WriteCase{"JsonRowsSortedWithDuplicateKeys",
                  DataType(Written({"9", "10", "0", "9"},
                                   {{"a", "b", "c", "d"}, {"\"q\"", "", "é\n", "<&>"}})),
                  R"([{"0":"c","10":"b","9":"d"},{"0":"é\n","10":"","9":"\u003c\u0026\u003e"}])"},
        WriteCase{"JsonRowsWithoutKeys", DataType(Written({}, {{}, {}})), "[{},{}]"}),
    [](const auto& info) { return info.param.name; });

TEST(DataType, SecondAttemptChangesRowsOnlyWhenMutable) {
  const std::vector<Row> rows{{{"a", kNaN}, {"b", "x"}}};
  DataType shared(rows);
  EXPECT_EQ(WriteConst(shared).value(), R"([{"a":null,"b":"x"}])");
  // The text already says null, yet the stored value is still the NaN double, because a const
  // write may not touch it.
  EXPECT_TRUE(shared.Rows()->at(0).at("a").is_double());

  DataType owned(rows);
  EXPECT_EQ(Write(owned).value(), R"([{"a":null,"b":"x"}])");
  // After the mutable write the null is in the row itself; the neighbour "b" must come through
  // unchanged.
  EXPECT_TRUE(owned.Rows()->at(0).at("a").is_null());
  EXPECT_EQ(owned.Rows()->at(0).at("b"), "x");
}

// Only a NaN or infinity sitting directly in a row can become null. One inside a nested array or
// object makes the whole write fail.
TEST(DataType, NestedNaNFailsAndLeavesOutput) {
  for (const Any& nested :
       {Any(boost::json::array{1.0, kNaN}), Any(boost::json::object{{"x", -kInf}})}) {
    DataType d(std::vector<Row>{{{"a", kNaN}, {"b", nested}}});
    // Starts with text already in the buffer, to show that a failed write removes only what it
    // appended itself.
    std::string out = "{\"data\":";
    auto st = json::Append(out, d);
    ASSERT_FALSE(st);
    EXPECT_NE(As<json::UnsupportedValueError>(st.error()), nullptr);
    EXPECT_EQ(out, "{\"data\":");
    // The direct NaN was replaced by the second attempt before it failed.
    EXPECT_TRUE(d.Rows()->at(0).at("a").is_null());
  }
}

TEST(DataType, ReadIntoGenericRows) {
  DataType d;
  ASSERT_TRUE(json::Read(json::Parse(R"([{"b":1,"a":"x"},null,{}])").value(), d));
  ASSERT_NE(d.Rows(), nullptr);
  // The null element counts as a row and is written back as {}, so three elements give three rows.
  EXPECT_EQ(d.Size(), 3u);
  EXPECT_EQ(d.Rows()->at(0).at("b").as_double(), 1.0);
  EXPECT_EQ(WriteConst(d).value(), R"([{"a":"x","b":1},{},{}])");

  // Reuses the filled d: reading null must clear it back to never set, whereas [] leaves it set
  // with no rows.
  ASSERT_TRUE(json::Read(json::Parse("null").value(), d));
  EXPECT_FALSE(d.IsSet());
  ASSERT_TRUE(json::Read(json::Parse("[]").value(), d));
  EXPECT_TRUE(d.IsSet());
  EXPECT_EQ(d.Size(), 0u);

  json::ReadState state;
  auto st = json::ReadValue(json::Parse(R"([{}, 5])").value(), d, state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "tools json: field [1]: cannot read number as object");
  // The same state is used again after a failure; the message names no field, so the [1] of the
  // previous error has not leaked into it.
  st = json::ReadValue(json::Parse(R"({})").value(), d, state);
  EXPECT_EQ(st.error().What(), "tools json: cannot read object as array");
}

TEST(StringRows, SameRowsAsGenericForm) {
  StringRows t = Table({"1", "0", "1"}, {{"x", "y", "z"}, {"", "b", "c"}});
  EXPECT_EQ(t.Size(), 2u);
  EXPECT_EQ(t.Value(1, 1), "b");
  // Columns 0 and 2 share the key "1", so the generic row keeps the later "z" and drops "x".
  EXPECT_EQ(t.RowAt(0), (Row{{"0", "y"}, {"1", "z"}}));
  DataType fast(t);
  DataType generic(std::vector<Row>{{{"0", "y"}, {"1", "z"}}, {{"0", "b"}, {"1", "c"}}});
  EXPECT_EQ(fast, generic);
  EXPECT_EQ(WriteConst(fast).value(), WriteConst(generic).value());
  // Never set and set but empty are different values, in line with their JSON forms null and [].
  EXPECT_NE(fast, DataType());
  EXPECT_NE(DataType(std::vector<Row>{}), DataType());
  EXPECT_EQ(DataType(StringRows({"a"})), DataType(std::vector<Row>{}));

  // One value for three columns is a caller's mistake and throws, unlike a row over the size
  // limit, for which AddRow returns false.
  const std::string_view one[] = {"only"};
  EXPECT_THROW(t.AddRow(one), std::invalid_argument);

  JsonRows written = Written({"1", "0", "1"}, {{"x", "y", "z"}, {"", "b", "c"}});
  EXPECT_EQ(written.Size(), 2u);
  EXPECT_EQ(DataType(written), generic);
  EXPECT_EQ(DataType(written).Size(), 2u);
  EXPECT_EQ(DataType(written.Fresh()), DataType(std::vector<Row>{}));
  EXPECT_THROW(written.AddRow(one, SIZE_MAX), std::invalid_argument);
}

TEST(StringRows, ViewsKeepTheirOwnerAndWriteTheSameJson) {
  // Offsets used below: x, y, z are 0 to 2, "<b>" is 3 to 5 and the quoted c is 6 to 8. Hence
  // substr(4, 1) is "b", the value expected at row 1, column 3.
  auto text = std::make_shared<std::string>("xyz<b>\"c\"");
  const std::string_view all(*text);
  // refs receives the shared owner of the text its views point into; copies gets no owner and has
  // to give the same JSON after the text's owner is gone.
  StringRows refs({"1", "0", "1", "2"}, text);
  StringRows copies({"1", "0", "1", "2"});
  for (StringRows* t : {&refs, &copies}) {
    const std::string_view r0[] = {all.substr(0, 1), all.substr(1, 1), all.substr(2, 1), all};
    const std::string_view r1[] = {all.substr(3), "", all.substr(0, 0), all.substr(4, 1)};
    t->AddRow(r0);
    t->AddRow(r1);
  }
  // A weak pointer observes the text without prolonging its life, so after the reset below only
  // the table's own share can keep it alive.
  std::weak_ptr<std::string> alive = text;
  text.reset();
  DataType fast(std::move(refs));
  EXPECT_FALSE(alive.expired());
  EXPECT_EQ(fast.Strings()->Value(1, 3), "b");
  EXPECT_EQ(WriteConst(fast).value(), WriteConst(DataType(std::move(copies))).value());
  // Replacing the value destroys the table and with it the last share of the text.
  fast = DataType();
  EXPECT_TRUE(alive.expired());
}

// StringRows tells whether a row fits; JsonRows writes it only if it does.
TEST(StringRows, RowFitsJsonIsExactAtTheLimit) {
  // Covers the count of repeated keys: three columns named "0" with 1000 bytes each make one
  // member, so the row needs 1008 bytes and not about 3000.
  const std::string big(1000, 'v');
  const std::string escaped(1000, '<');  // six bytes each when written
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string_view> values;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"0"}, {""}},
      {{"0", "1"}, {"a", "b\n"}},
      {{"0", "0", "0"}, {big, big, big}},  // one member written
      {{"0", "00", "+0"}, {big, big, big}},
      {{"0", "1"}, {escaped, big}},
      {{"\"k\""}, {"\xff\xfe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    StringRows t(c.keys);
    t.AddRow(c.values);
    std::string out;
    t.AppendJson(out);
    // A table with one row writes [row], so removing two bytes leaves the row's exact size. For
    // key "0" and an empty value, {"0":""} is 8 bytes: a limit of 8 must fit and 7 must not.
    const std::size_t size = out.size() - 2;  // without the list's brackets
    EXPECT_TRUE(t.RowFitsJson(c.values, size));
    EXPECT_FALSE(t.RowFitsJson(c.values, size - 1));

    JsonRows j(c.keys);
    EXPECT_TRUE(j.AddRow(c.values, size));
    EXPECT_FALSE(j.AddRow(c.values, size - 1));
    // The refused row must leave nothing behind, neither in the count nor in the bytes compared
    // below.
    EXPECT_EQ(j.Size(), 1u);
    std::string written;
    j.AppendJson(written);
    EXPECT_EQ(written, out);
  }
}

}  // namespace
}  // namespace tools::types
