/*
 * Compares the complete text produced for durations, doubles, format verbs, quoting and joining
 * with expected strings. Durations and doubles are table-driven, so a new case is one more row.
 * Each double goes through the JSON, plain and general layouts in turn, which shows where the
 * three part ways on the same value. The remaining tests call the formatter directly and share no
 * state.
 */
#include "tools/text/format.hpp"

#include <gtest/gtest.h>

#include "tools/text/numfmt.hpp"

namespace tools {
namespace {

using namespace std::chrono_literals;

struct DurationCase {
  Nanos d;
  const char* text;
};
class DurationTextTest : public ::testing::TestWithParam<DurationCase> {};
TEST_P(DurationTextTest, Formats) { EXPECT_EQ(DurationText(GetParam().d), GetParam().text); }
// An hour still prints its zero minutes and seconds (3600s is "1h0m0s"), while fractions lose
// trailing zeros (1050ms is "1.05s").
INSTANTIATE_TEST_SUITE_P(
    Table, DurationTextTest,
    ::testing::Values(DurationCase{0ns, "0s"}, DurationCase{850ns, "850ns"},
                      DurationCase{12500ns, "12.5µs"}, DurationCase{3200us, "3.2ms"},
                      DurationCase{1050ms, "1.05s"}, DurationCase{123500ms, "2m3.5s"},
                      DurationCase{10s, "10s"}, DurationCase{90s, "1m30s"},
                      DurationCase{3600s, "1h0m0s"}, DurationCase{-1500ms, "-1.5s"}));

struct DoubleCase {
  double v;
  const char* json;
  const char* plain;
  const char* general;
};
class DoubleTextTest : public ::testing::TestWithParam<DoubleCase> {};
TEST_P(DoubleTextTest, Formats) {
  std::string j, p, g;
  AppendJsonNumber(j, GetParam().v);
  AppendPlainDecimal(p, GetParam().v);
  AppendGeneral(g, GetParam().v);
  EXPECT_EQ(j, GetParam().json);
  EXPECT_EQ(p, GetParam().plain);
  EXPECT_EQ(g, GetParam().general);
}
// Several rows sit at the layout switches: 1e21 is the first power of ten that JSON writes with an
// exponent, 1e-6 the last small one it writes plainly. 972340869415089664 lies above 2^53, so its
// 16 shortest digits are padded with two zeros instead of showing the exact binary value.
INSTANTIATE_TEST_SUITE_P(
    Table, DoubleTextTest,
    ::testing::Values(DoubleCase{12.5, "12.5", "12.5", "12.5"}, DoubleCase{0.0, "0", "0", "0"},
                      DoubleCase{-0.0, "-0", "-0", "-0"}, DoubleCase{100, "100", "100", "100"},
                      DoubleCase{1e21, "1e+21", "1000000000000000000000", "1e+21"},
                      DoubleCase{1e-7, "1e-7", "0.0000001", "1e-07"},
                      DoubleCase{1.5e-7, "1.5e-7", "0.00000015", "1.5e-07"},
                      DoubleCase{1e-6, "0.000001", "0.000001", "1e-06"},
                      DoubleCase{972340869415089664.0, "972340869415089700", "972340869415089700",
                                 "9.723408694150897e+17"},
                      DoubleCase{123456, "123456", "123456", "123456"},
                      DoubleCase{0.1, "0.1", "0.1", "0.1"}, DoubleCase{-2.5, "-2.5", "-2.5", "-2.5"}));

TEST(DoubleText, LargestDoubleInPlainDecimal) {
  std::string p, j;
  AppendPlainDecimal(p, 1.7976931348623157e308);
  AppendJsonNumber(j, 1.7976931348623157e308);
  // The 17 shortest digits plus 292 zeros make the 309 integer digits of a value near 1.8e308.
  EXPECT_EQ(p, "17976931348623157" + std::string(292, '0'));
  EXPECT_EQ(j, "1.7976931348623157e+308");
}

TEST(Sprintf, Verbs) {
  Error e = Wrap(Error::New("root"), "top");
  EXPECT_EQ(Sprintf("a %s b %d c %v", "x", -3, e), "a x b -3 c top: root");
  EXPECT_EQ(Sprintf("%+v", e), "root\ntop");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Sprintf("%v %v %t", true, 1500ms, false), "true 1.5s false");
  EXPECT_EQ(Sprintf("100%% %v"), "100% %!v(MISSING)");
  EXPECT_EQ(Sprintf("%v", std::uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(Quote, EscapesControlAndInvalidBytesKeepsUnicode) {
  EXPECT_EQ(Quote("héllo\t"), "\"héllo\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  // U+2028 is well-formed UTF-8 but a line separator, so it is escaped where é is kept.
  EXPECT_EQ(Quote("\u2028"), "\"\\u2028\"");
}

TEST(Join, PrintAndLineForms) {
  EXPECT_EQ(VJoinln({"a", 1, 2, "b"}), "a 1 2 b");
  // Only 1 and 2 are neighbouring non-strings, so the single space falls between them.
  EXPECT_EQ(VJoin({"a", 1, 2, "b"}), "a1 2b");
}

}  // namespace
}  // namespace tools
