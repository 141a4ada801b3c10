/*
 * Compares the text of JSON values with exact strings: single values, nested lists and objects,
 * then the decimal comma. The first two tests walk tables of cases and print the value as JSON
 * when one fails. Numbers are laid out differently at the top level and inside a list, so both
 * places are covered.
 */
#include "internal/export-tools/value_to_string.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <limits>

namespace internal::export_tools {
namespace {

using Any = ::tools::json::Any;

struct Case {
  Any value;
  std::string text;
};

TEST(ValueToStringTest, ScalarsAndNumbers) {
  // 972340869415089664 lies above 2^53, so its shortest digits, 9723408694150897, are padded with
  // two zeros to the full 18 places.
  const Case cases[] = {
      {Any(1.0), "1"},
      {Any(2.5), "2.5"},
      {Any(-0.0), "-0"},
      {Any(1e21), "1000000000000000000000"},
      {Any(1.5e-7), "0.00000015"},
      {Any(972340869415089664.0), "972340869415089700"},
      {Any(0.1 + 0.2), "0.30000000000000004"},
      {Any(-123456789.125), "-123456789.125"},
      {Any(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Any(-std::numeric_limits<double>::infinity()), "-Inf"},
      {Any(std::int64_t{-42}), "-42"},
      {Any(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Any("a <b> & 1.5"), "a <b> & 1.5"},
      {Any(""), ""},
      {Any(true), "true"},
      {Any(false), "false"},
      {Any(nullptr), "<nil>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValueToString(c.value, false), c.text) << boost::json::serialize(c.value);
}

TEST(ValueToStringTest, ListsAndObjectsGetADebugText) {
  // 1e21 keeps its exponent inside a list, and "A" sorts before "a" because keys are compared by
  // byte.
  const Case cases[] = {
      {boost::json::parse(R"([1, "a b", null, 1e21, 2.5, [true, []]])"),
       "[1 a b <nil> 1e+21 2.5 [true []]]"},
      {boost::json::parse(R"({"b": 2, "a": {"z": null, "c": "x"}, "A": []})"),
       "map[A:[] a:map[c:x z:<nil>] b:2]"},
      {boost::json::parse("[]"), "[]"},
      {boost::json::parse("{}"), "map[]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValueToString(c.value, false), c.text) << boost::json::serialize(c.value);
}

TEST(ValueToStringTest, DecimalCommaTouchesOnlyTheNumbersPoint) {
  EXPECT_EQ(ValueToString(Any(2.5), true), "2,5");
  EXPECT_EQ(ValueToString(Any(1.5e-7), true), "0,00000015");
  EXPECT_EQ(ValueToString(Any(1e21), true), "1000000000000000000000");
  EXPECT_EQ(ValueToString(Any("1.5"), true), "1.5");
  // Nested values are written without the comma flag, so the point stays.
  EXPECT_EQ(ValueToString(boost::json::parse("[1.5]"), true), "[1.5]");
}

}  // namespace
}  // namespace internal::export_tools
