/*
 * Runs the decoder over a table of well-formed and ill-formed byte sequences, then checks
 * whole-string validation and code point counting on mixed text. A length of 0 in a row means that
 * the bytes must be refused.
 */
#include "tools/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tools::utf8 {
namespace {

TEST(Utf8, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9x", 2, U'é'},
      {"\xE2\x82\xAC", 3, U'€'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},              // stray continuation byte
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\x80", 0, 0},      // overlong three-byte form
      {"\xF0\x80\x80\x80", 0, 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xE2\x82", 0, 0},          // cut short
      {"\xE2\x28\xA1", 0, 0},      // not a continuation byte
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(Decode(c.bytes, cp), c.len) << testing::PrintToString(c.bytes);
    // Decode may already have stored partial bits in cp before it refuses a sequence, so cp is
    // compared only on success.
    if (c.len > 0) {
      EXPECT_EQ(cp, c.cp) << testing::PrintToString(c.bytes);
    }
  }
  EXPECT_TRUE(Valid("plain é € \xF0\x9F\x98\x80"));
  EXPECT_FALSE(Valid("ok then \xC0\x80"));
  EXPECT_EQ(CodePoints("a\xC3\xA9\xE2\x82\xAC"), 3u);
}

}  // namespace
}  // namespace tools::utf8
