/*
 * Checks the JSON codec in both directions: the escaping and measuring of strings, the text of Any
 * trees and records, and the reading of text into records with its errors. Item, Doc and CasePair
 * are the records that the tests write and read, while Str and AnyText turn the appending
 * functions into ones that return a string. Expected texts are spelled out in full, so a change in
 * key order, escaping or error wording makes a test fail.
 */
#include "tools/json/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace tools::json {
namespace {

// The key small differs from the member name Small, which shows that the key in kFields is what
// reaches the wire. The int8 gives range errors a narrow target.
struct Item {
  std::string Name;
  std::int8_t Small = 0;
  static constexpr auto kFields =
      std::make_tuple(Field("Name", &Item::Name), Field("small", &Item::Small));
  bool operator==(const Item&) const = default;
};

// Items is an optional list so that the tests can tell null from []: unset is written as null, set
// but empty as []. Big can hold values beyond the int64 range.
struct Doc {
  std::optional<std::vector<Item>> Items;
  std::optional<std::string> Opt;
  std::map<std::string, Any> Map;
  Any Value;
  bool Flag = false;
  std::uint64_t Big = 0;
  static constexpr auto kFields = std::make_tuple(
      Field("items", &Doc::Items), Field("opt", &Doc::Opt), Field("map", &Doc::Map),
      Field("value", &Doc::Value), Field("flag", &Doc::Flag), Field("big", &Doc::Big));
};

// Two fields whose keys differ only in letter case.
struct CasePair {
  // Declared first, so it wins when a key matches both fields only by ignoring case.
  std::string Upper;
  std::string Lower;
  static constexpr auto kFields =
      std::make_tuple(Field("Name", &CasePair::Upper), Field("name", &CasePair::Lower));
};

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

std::string AnyText(const Any& v) {
  std::string out;
  auto st = AppendAny(out, v);
  EXPECT_TRUE(st) << st.error().What();
  return out;
}

struct EscapeCase {
  std::string in;
  std::string want;
};

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, MatchesPeers) {
  EXPECT_EQ(Str(GetParam().in), GetParam().want);
  // AppendString relies on this count for texts of 4096 bytes and more, so it is compared for
  // every case, short ones included.
  EXPECT_EQ(StringSize(GetParam().in), GetParam().want.size());
  // Starting from existing text shows that the earlier bytes stay and that writing begins behind
  // them.
  std::string after = "[1,";
  AppendString(after, GetParam().in);
  EXPECT_EQ(after, "[1," + GetParam().want);
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The last two cases pass the 4096 bytes from which AppendString measures first: 4095 letters, a
// bad byte and a newline are 4097 bytes in and 2 + 4097 + 5 + 1 = 4105 out. The literal with \xff
// is split because the b after it would otherwise count as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Strings, EscapeTest,
    testing::Values(EscapeCase{"", R"("")"}, EscapeCase{"plain text 123", R"("plain text 123")"},
                    EscapeCase{"a\"b\\c/", R"("a\"b\\c/")"},
                    EscapeCase{"\n\r\t\b\f", R"("\n\r\t\b\f")"},
                    EscapeCase{std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
                    EscapeCase{"<a href=\"x\">&amp;</a>",
                               R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
                    EscapeCase{"x\u2028y\u2029z", R"("x\u2028y\u2029z")"},
                    EscapeCase{"héllo Привет 日本 😀 \u2027", "\"héllo Привет 日本 😀 \u2027\""},
                    // Invalid UTF-8: every byte outside a valid sequence becomes one \ufffd.
                    EscapeCase{"a\xff"
                               "b",
                               R"("a\ufffdb")"},
                    EscapeCase{"\xc3", R"("\ufffd")"},  // truncated at the end
                    EscapeCase{"\xe2\x82"
                               "x",
                               R"("\ufffd\ufffdx")"},             // truncated in the middle
                    EscapeCase{"\xc0\xaf", R"("\ufffd\ufffd")"},  // overlong
                    EscapeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
                    EscapeCase{"\xf4\x90\x80\x80",
                               R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
                    EscapeCase{"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
                    // Long texts are measured before they are written.
                    EscapeCase{std::string(5000, '<'), "\"" + Repeat("\\u003c", 5000) + "\""},
                    EscapeCase{std::string(4095, 'a') + "\xff\n", "\"" + std::string(4095, 'a') + "\\ufffd\\n\""}));

// Texts are vouched for a word at a time: a byte that needs escaping at any
// place of a text of any length is still escaped, and nothing is read or
// written outside the text and the room made for it (exact heap blocks, which
// the address sanitizer watches).
TEST(WriteString, EveryLengthAndEveryPlaceOfAnEscapedByte) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"},
      {"\n", "\\n"},  {"\x01", "\\u0001"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xff", "\\ufffd"}, {"\x7f", "\x7f"}};
  for (std::size_t n = 0; n <= 40; ++n) {
    for (const auto& [raw, escaped] : specials) {
      // The second condition lets the empty text run once for each pair; the first alone would
      // skip length 0.
      for (std::size_t k = 0; k + raw.size() <= n || (n == 0 && k == 0); ++k) {
        std::string text(n, 'a'), want = "\"";
        if (n > 0) {
          // Replaces as many letters as raw has bytes, so the text stays n bytes long.
          text.replace(k, raw.size(), raw);
          want += std::string(k, 'a') + escaped + std::string(n - k - raw.size(), 'a');
        }
        want += "\"";
        const auto in = std::make_unique<char[]>(text.size());
        std::memcpy(in.get(), text.data(), text.size());
        const std::size_t room = StringSize(std::string_view(in.get(), text.size()));
        // Stops the test before the write below, because with a count too small WriteString would
        // run past its block. For n = 3 with < at k = 1 the count is 2 + 3 + 5 = 10.
        ASSERT_EQ(room, want.size()) << "length " << n << " at " << k;
        const auto out = std::make_unique<char[]>(room);
        char* end = WriteString(out.get(), std::string_view(in.get(), text.size()));
        EXPECT_EQ(std::string(out.get(), end), want) << "length " << n << " at " << k;
      }
    }
  }
}

TEST(AppendAny, NumbersAndSortedObjects) {
  EXPECT_EQ(AnyText(12.5), "12.5");
  EXPECT_EQ(AnyText(1e21), "1e+21");
  // Doubles of this size lie 128 apart, so the shortest digits that identify one can end in zeros.
  EXPECT_EQ(AnyText(972340869415089700.0), "972340869415089700");
  EXPECT_EQ(AnyText(1e-7), "1e-7");
  EXPECT_EQ(AnyText(std::int64_t{-3}), "-3");
  EXPECT_EQ(AnyText(std::uint64_t{18446744073709551615u}), "18446744073709551615");

  boost::json::object inner{{"d", true}, {"c", nullptr}};
  boost::json::object top{
      {"b", 1.0}, {"a", inner}, {"B", boost::json::array{1.5, "x<"}}, {"\xc3\xa9", "e"}};
  // Byte order puts B (0x42) before a (0x61) and b, and é, which starts with 0xC3, last.
  EXPECT_EQ(AnyText(top), R"({"B":[1.5,"x\u003c"],"a":{"c":null,"d":true},"b":1,)"
                          "\"\xc3\xa9\":\"e\"}");
}

TEST(Append, NonFiniteFailsAndLeavesOutputUntouched) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {nan, inf, -inf}) {
    Doc d;
    // The bad number sits two levels down, so brackets and earlier members are already in out when
    // it is found, and Append has something to undo.
    d.Value = boost::json::array{1.0, boost::json::object{{"x", bad}}};
    std::string out = "prefix";
    auto st = Append(out, d);
    ASSERT_FALSE(st);
    const auto* e = As<UnsupportedValueError>(st.error());
    ASSERT_NE(e, nullptr);
    // NaN does not equal itself, so it needs a test of its own.
    EXPECT_TRUE(std::isnan(bad) ? std::isnan(e->Value()) : e->Value() == bad);
    EXPECT_EQ(out, "prefix");
  }
  Doc d;
  d.Value = nan;
  EXPECT_EQ(Marshal(d).error().What(), "tools json: unsupported value: NaN");
  d.Value = -inf;
  EXPECT_EQ(Marshal(d).error().What(), "tools json: unsupported value: -Inf");
}

TEST(Append, RecordsNullVersusEmptyAndMapOrder) {
  Doc d;
  EXPECT_EQ(Marshal(d).value(),
            R"({"items":null,"opt":null,"map":{},"value":null,"flag":false,"big":0})");
  // Sets the optional to an empty list, which must be written as [] and not as null.
  d.Items.emplace();
  d.Opt = "";
  // Keys sort as bytes and not as numbers: 10 comes before 9 because the character 1 is less than
  // 9.
  d.Map = {{"b", "2"}, {"a", "1"}, {"10", "x"}, {"9", "y"}};
  d.Flag = true;
  d.Big = 18446744073709551615u;
  EXPECT_EQ(Marshal(d).value(),
            R"({"items":[],"opt":"","map":{"10":"x","9":"y","a":"1","b":"2"},"value":null,)"
            R"("flag":true,"big":18446744073709551615})");
  // The ends of the int8 range must come out as numbers, although std::int8_t is usually a
  // character type.
  d.Items->push_back({"n", -128});
  d.Items->push_back({"m", 127});
  std::string out = "x";
  ASSERT_TRUE(Append(out, *d.Items));
  EXPECT_EQ(out, R"(x[{"Name":"n","small":-128},{"Name":"m","small":127}])");
}

TEST(Unmarshal, MatchesKeysExactlyFirstThenIgnoringCase) {
  // Lower comes second in kFields, yet it is picked, because the reader compares all keys exactly
  // before it ignores case.
  auto p = Unmarshal<CasePair>(R"({"name":"lower"})").value();
  EXPECT_EQ(p.Upper, "");
  EXPECT_EQ(p.Lower, "lower");
  p = Unmarshal<CasePair>(R"({"NAME":"folded"})").value();
  EXPECT_EQ(p.Upper, "folded");  // the first field that matches ignoring case
  EXPECT_EQ(p.Lower, "");

  auto d =
      Unmarshal<Doc>(R"({"ITEMS":[{"name":"a","SMALL":-5}],"Flag":true,"unknown":[1,{}]})").value();
  ASSERT_TRUE(d.Items.has_value());
  EXPECT_EQ(*d.Items, (std::vector<Item>{{"a", -5}}));
  EXPECT_TRUE(d.Flag);
}

TEST(Unmarshal, NullAndMissingLeaveFieldsEmpty) {
  auto d = Unmarshal<Doc>(R"({"items":null,"opt":null,"map":null,"value":null,"flag":null,)"
                          R"("big":null})")
               .value();
  EXPECT_FALSE(d.Items.has_value());
  EXPECT_FALSE(d.Opt.has_value());
  EXPECT_TRUE(d.Map.empty());
  EXPECT_TRUE(d.Value.is_null());
  EXPECT_FALSE(d.Flag);

  d = Unmarshal<Doc>(R"({"items":[],"opt":""})").value();
  ASSERT_TRUE(d.Items.has_value());
  EXPECT_TRUE(d.Items->empty());
  EXPECT_EQ(d.Opt, "");

  // A null element still takes its place in the list as a default Item, and a null member leaves
  // its field at the default.
  d = Unmarshal<Doc>(R"({"items":[null,{"Name":null}]})").value();
  EXPECT_EQ(*d.Items, (std::vector<Item>{{}, {}}));
}

TEST(Unmarshal, AnyNumbersBecomeDoubles) {
  auto d = Unmarshal<Doc>(R"({"value":{"n":5,"u":18446744073709551615,"a":[-1,2.5,"s",true]},)"
                          R"("map":{"k":972340869415089665}})")
               .value();
  const auto& obj = d.Value.as_object();
  // AnyText prints the integer 5 and the double 5.0 alike, so the kind has to be checked by
  // itself.
  EXPECT_TRUE(obj.at("n").is_double());
  EXPECT_EQ(obj.at("n").as_double(), 5.0);
  EXPECT_TRUE(obj.at("u").is_double());
  EXPECT_TRUE(obj.at("a").as_array()[0].is_double());
  // The largest uint64 rounds to 18446744073709551616, whose shortest digits give
  // 18446744073709552000. Members come out sorted, not in the order of the input.
  EXPECT_EQ(AnyText(d.Value), R"({"a":[-1,2.5,"s",true],"n":5,"u":18446744073709552000})");
  EXPECT_EQ(Marshal(d.Map).value(), R"({"k":972340869415089700})");
}

struct ErrorCase {
  std::string body;
  std::string path;
  std::string text;
};

class TypeErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(TypeErrorTest, NamesTheFieldPath) {
  auto r = Unmarshal<Doc>(GetParam().body);
  ASSERT_FALSE(r.has_value());
  const auto* e = As<TypeError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().What();
  EXPECT_EQ(e->Path(), GetParam().path);
  EXPECT_EQ(r.error().What(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    WrongKinds, TypeErrorTest,
    testing::Values(
        ErrorCase{R"([])", "", "tools json: cannot read array as object"},
        ErrorCase{R"({"items":{}})", "items",
                  "tools json: field items: cannot read object as array"},
        ErrorCase{R"({"items":[{"Name":"ok"},{"name":5}]})", "items[1].Name",
                  "tools json: field items[1].Name: cannot read number as string"},
        ErrorCase{R"({"items":[{"small":300}]})", "items[0].small",
                  "tools json: field items[0].small: cannot read number 300 as int8"},
        ErrorCase{R"({"items":[{"small":1.0}]})", "items[0].small",
                  "tools json: field items[0].small: cannot read number 1 as int8"},
        ErrorCase{R"({"big":-1})", "big", "tools json: field big: cannot read number -1 as uint64"},
        ErrorCase{R"({"flag":"true"})", "flag",
                  "tools json: field flag: cannot read string as bool"},
        ErrorCase{R"({"opt":[]})", "opt", "tools json: field opt: cannot read array as string"},
        ErrorCase{R"({"map":[]})", "map", "tools json: field map: cannot read array as object"}));

TEST(Unmarshal, SyntaxErrors) {
  // The third text is a complete Doc followed by a second value. The last one is also no object,
  // but parsing fails before its kind is looked at.
  for (const char* bad : {"", "{", R"({"items":[]} {})", "{'a':1}", "[1,]"}) {
    auto r = Unmarshal<Doc>(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(As<SyntaxError>(r.error()), nullptr) << bad;
    EXPECT_TRUE(r.error().What().starts_with("tools json: ")) << r.error().What();
  }
  EXPECT_TRUE(Unmarshal<Doc>(" {} \n").has_value());
}

TEST(Unmarshal, DeepAnyValuesAndInvalidUtf8AreAccepted) {
  // 200 nested arrays exceed the parser's default depth of 32 but stay below the 1000 that Parse
  // sets.
  std::string deep = R"({"value":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_TRUE(Unmarshal<Doc>(deep).has_value());

  auto d = Unmarshal<Doc>("{\"opt\":\"a\xff\"}").value();
  // Reading keeps the invalid byte and writing replaces it, so this text does not survive a round
  // trip unchanged.
  EXPECT_EQ(d.Opt, "a\xff");
  EXPECT_EQ(Marshal(d.Opt).value(), R"("a\ufffd")");
}

}  // namespace
}  // namespace tools::json
