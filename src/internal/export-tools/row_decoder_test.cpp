/*
 * Runs RowDecoder over literal and generated bodies and compares the rows, values, error texts and
 * byte offsets it reports. Most bodies come from a reader that hands out a limited number of bytes
 * per read, so one body can be decoded at many cut points and must give the same result.
 * DecodeRows drives NextRows to the end or the first error, and Dump turns the batches into one
 * string to compare. Other tests hold the decoder and batch themselves, to check memory use, row
 * lengths, batch sizes or NextValue. A decoder keeps its place in the body, so each run builds a
 * new reader and decoder.
 */
#include "internal/export-tools/row_decoder.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <algorithm>
#include <charconv>
#include <limits>
#include <random>
#include <vector>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/export-tools/value_to_string.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::RowBatch;
using plugin_use_case::ValueKind;
using testing::StringReader;

// Every row as one line: "n:<text>" for numbers, "s:<bytes>" for strings,
// "c:<debug text>" for lists and objects, then null, true, false.
std::string Dump(const RowBatch& b) {
  // The prefixes keep the number 1 (n:1) apart from the string "1" (s:1); a row without values
  // comes out as ().
  std::string out;
  for (std::size_t i = 0; i < b.Rows(); ++i) {
    out += "(";
    bool first = true;
    for (const auto& v : b.Row(i)) {
      if (!first) out += " | ";
      first = false;
      switch (v.kind()) {
        case ValueKind::kNumber: out += "n:"; AppendNumberText(out, v.number); break;
        case ValueKind::kString: out += "s:"; out += b.Text(v); break;
        case ValueKind::kComposite: out += "c:"; out += b.Text(v); break;
        case ValueKind::kNull: out += "null"; break;
        case ValueKind::kTrue: out += "true"; break;
        case ValueKind::kFalse: out += "false"; break;
      }
    }
    out += ")";
  }
  return out;
}

// What one run over a body gave. Both members can be set: rows decoded before a failure stay in
// rows beside err.
struct Decoded {
  std::string rows;  // Dump of every row
  ::tools::Error err;
};

// Decodes body to its end or first error, chunk being the reader's limit per read. The default
// leaves the body uncut.
Decoded DecodeRows(const std::string& body, std::size_t chunk = SIZE_MAX) {
  StringReader r(body, chunk);
  RowDecoder d(r);
  Decoded out;
  for (;;) {
    RowBatch b;
    auto n = d.NextRows(b);
    // Dumped before n is checked, because a failing call leaves the rows before the bad one in the
    // batch.
    out.rows += Dump(b);
    if (!n) {
      out.err = n.error();
      return out;
    }
    // Zero rows without an error happens only at the clean end of the body; stopping on anything
    // else would lose rows.
    if (*n == 0) return out;
  }
}

TEST(RowDecoderTest, RowsOfEveryKindOfValue) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Numbers are compared by their text. 972340869415089664 is exactly a double, but its text has
  // only the digits needed to identify it, then zeros: 972340869415089700. 1e21 is written out in
  // full as a row value, but as 1e+21 inside a list's debug text.
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {R"([1, "a"] [2.5,null][true,false])", "(n:1 | s:a)(n:2.5 | null)(true | false)"},
      {"\n\t[]\r\n[ ]  ", "()()"},
      {"null[1]", "()(n:1)"},  // null is a row without values
      {"[-0, 1e21, 1.5e-7, 972340869415089664, 0.1, 1E+2, -1.25e-1]",
       "(n:-0 | n:1000000000000000000000 | n:0.00000015 | n:972340869415089700 | n:0.1 | n:100 | n:-0.125)"},
      {"[1e400, -1e400, 1e-400]", "(n:+Inf | n:-Inf | n:0)"},
      {R"(["q\"b\\s\/\b\f\n\r\t"])", "(s:q\"b\\s/\b\f\n\r\t)"},
      {R"(["\u0041\u00e9\u4e16\ud83d\ude42"])", "(s:Aé世🙂)"},
      // A lone surrogate escape is no character.
      {R"(["a\ud800b", "\udc00", "\ud800\u0041"])", "(s:a" + fffd + "b | s:" + fffd + " | s:" + fffd + "A)"},
      // Bytes that are not UTF-8 and raw control bytes go through untouched.
      {"[\"a\xFF\xC0\x80z\", \"tab\there\x01\"]", "(s:a\xFF\xC0\x80z | s:tab\there\x01)"},
      {R"([[1, "a b", null, 1e21, [true, []]], {"b": 2, "a": {"z": null, "c": "x"}, "A": [], "b": 3}, {}])",
       "(c:[1 a b <nil> 1e+21 [true []]] | c:map[A:[] a:map[c:x z:<nil>] b:3] | c:map[])"},
  };
  for (const auto& c : cases) {
    auto got = DecodeRows(c.body);
    EXPECT_FALSE(got.err) << c.body << ": " << got.err.What();
    EXPECT_EQ(got.rows, c.want) << c.body;
  }
}

// The same rows whatever the points where the body is cut.
TEST(RowDecoderTest, BytesCutAnywhereGiveTheSameRows) {
  // Has escapes, a surrogate pair, multi-byte characters, an exponent and nested values, so small
  // chunks cut inside each of them. It ends in a bare string, which NextRows refuses and NextValue
  // accepts.
  const std::string body =
      "[1,\"a\\u00e9\\ud83d\\ude42\",null]  [ -12.5e-3 , true, false, \"\\\"\", [1,{\"k\":[2]}]]"
      "[\"\xD0\x9C\xD0\xBE\"][][123456789012345678901234567890]\n\"x\"";
  const auto whole = DecodeRows(body);
  ASSERT_TRUE(whole.err);  // the last value is not a row
  // The offset counts bytes from the start of the body, escapes as sent: 30 + 2 + 46 + 8 + 2 + 32
  // for the rows and spaces, 1 for the newline, so the opening quote of "x" is at 121.
  EXPECT_EQ(whole.err.What(), "json: cannot unmarshal string into a row (at byte 121)");
  for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
    // When a read ends inside a row, NextRows drops the open row and parses it again from its
    // start, so a value added twice would show up here.
    auto got = DecodeRows(body, chunk);
    EXPECT_EQ(got.rows, whole.rows) << chunk;
    EXPECT_EQ(got.err.What(), whole.err.What()) << chunk;
  }
  for (std::size_t chunk = 1; chunk <= 5; ++chunk) {
    StringReader r(body, chunk);
    RowDecoder d(r);
    std::string values;
    for (;;) {
      auto v = d.NextValue();
      if (!v) {
        EXPECT_TRUE(::tools::Is(v.error(), ErrEndOfStream)) << v.error().What();
        break;
      }
      // Numbers are held as doubles, which is why 1 is serialized as 1E0.
      values += boost::json::serialize(*v) + "\n";
    }
    EXPECT_EQ(values,
              "[1E0,\"a\xC3\xA9\xF0\x9F\x99\x82\",null]\n[-1.25E-2,true,false,\"\\\"\",[1E0,{\"k\":[2E0]}]]\n"
              "[\"\xD0\x9C\xD0\xBE\"]\n[]\n[1.2345678901234568E29]\n\"x\"\n")
        << chunk;
  }
}

// Every literal reads as the nearest double, whichever way it is read.
TEST(RowDecoderTest, ValuesAreTheSameHoweverTheBodyIsSplit) {
  // Numbers come out as doubles; a zero with a huge exponent is zero, not NaN.
  const std::string body = "[1,\"a\"] [0e400, -0.0e999, 18446744073709551615]{\"k\":2}7";
  // Written with doubles on purpose: Boost.JSON does not treat an integer 1 as equal to the double
  // 1.0. The 0.0 also matches -0.0e999, since the two zeros compare equal.
  const std::vector<boost::json::value> want = {
      boost::json::array{1.0, "a"}, boost::json::array{0.0, 0.0, 18446744073709551615.0},
      boost::json::object{{"k", 2.0}}, boost::json::value(7.0)};
  // From one byte per read up to the whole body in one. The final 7 has nothing after it, so only
  // the end of the stream shows that the number is complete.
  for (std::size_t split = 1; split <= body.size(); ++split) {
    // Hands out at most `split` bytes per read.
    struct Chunks final : ::tools::Reader {
      std::string data;
      std::size_t pos = 0, step = 0;
      ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
        // The smallest of the buffer, the step and what is left. Once the data is used up this is
        // 0, which tells the decoder that the body has ended.
        n = std::min({n, step, data.size() - pos});
        data.copy(buf, n, pos);
        pos += n;
        return n;
      }
    } chunks;
    chunks.data = body;
    chunks.step = split;
    RowDecoder decoder(chunks);
    for (const auto& w : want) {
      auto got = decoder.NextValue();
      ASSERT_TRUE(got.has_value()) << split << ": " << got.error().What();
      EXPECT_EQ(*got, w) << split;
    }
    auto end = decoder.NextValue();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(::tools::Is(end.error(), ErrEndOfStream));
  }
}

TEST(RowDecoderTest, NumbersAreTheNearestDouble) {
  std::mt19937_64 rng(7);
  std::string body = "[";
  std::vector<std::string> lits;
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 18);
    std::string lit = (rng() % 2) ? "-" : "";
    // At most 18 digits, since the number is below 10^18. It has no leading zero unless it is 0
    // itself.
    std::string ds = std::to_string(rng() % 1000000000000000000ull).substr(0, static_cast<std::size_t>(digits));
    const std::size_t point = rng() % (ds.size() + 1);
    // Places the point so that the literal stays valid JSON. For 4071, point 0 gives 0.4071, point
    // 2 gives 40.71 and point 4 leaves the integer 4071. A leading 0 also gets the "0." prefix, as
    // JSON allows no digits after it.
    if (point == 0 || ds[0] == '0') ds = "0." + ds;
    else if (point < ds.size()) ds.insert(point, ".");
    lit += ds;
    // Every seventh literal gets an exponent from -20 to 19.
    if (i % 7 == 0) lit += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    lits.push_back(lit);
    body += (i ? "," : "") + lit;
  }
  body += "]";
  StringReader r(body);
  RowDecoder d(r);
  RowBatch b;
  // The batch size is checked only after a complete row, so 20000 values still arrive as one row.
  ASSERT_EQ(d.NextRows(b).value_or(0), 1u);
  auto row = b.Row(0);
  ASSERT_EQ(row.size(), lits.size());
  for (std::size_t i = 0; i < lits.size(); ++i) {
    double want = 0;
    // std::from_chars rounds to the nearest double, so the comparison is exact, with no tolerance.
    std::from_chars(lits[i].data(), lits[i].data() + lits[i].size(), want);
    EXPECT_EQ(row[i].number, want) << lits[i];
  }
}

TEST(RowDecoderTest, MalformedRowsFailAfterTheRowsBeforeThem) {
  const struct {
    std::string body;
    std::string rows;
    std::string err;
  } cases[] = {
      {"[1][2", "(n:1)", "json: unexpected EOF (at byte 5)"},
      {"[1][\"ab", "(n:1)", "json: unexpected EOF (at byte 7)"},
      {"[1 2]", "", "json: invalid character '2' after array element (at byte 3)"},
      {"[01]", "", "json: invalid character '1' after array element (at byte 2)"},
      {"[1,]", "", "json: invalid character ']' looking for beginning of value (at byte 3)"},
      {"[tru]", "", "json: invalid character ']' in literal true (expecting 'e') (at byte 4)"},
      {"[\"\\x\"]", "", "json: invalid character 'x' in string escape code (at byte 3)"},
      {"[\"\\u12g4\"]", "", "json: invalid character 'g' in \\u hexadecimal character escape (at byte 6)"},
      {"[1.]", "", "json: invalid character ']' after decimal point in numeric literal (at byte 3)"},
      {"[{\"a\" 1}]", "", "json: invalid character '1' after object key (at byte 6)"},
      {"[{1:2}]", "", "json: invalid character '1' looking for beginning of object key string (at byte 2)"},
      {"{\"a\":1}", "", "json: cannot unmarshal object into a row (at byte 0)"},
      {"[1]\x01", "(n:1)", "json: invalid character '\\x01' looking for beginning of value (at byte 3)"},
  };
  for (const auto& c : cases) {
    // Byte-by-byte reading must report the same offset, though the buffer has been refilled many
    // times before the error is found.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      auto got = DecodeRows(c.body, chunk);
      EXPECT_EQ(got.rows, c.rows) << c.body;
      EXPECT_EQ(got.err.What(), c.err) << c.body;
    }
  }
}

TEST(RowDecoderTest, NestingUpToTheLimitIsAccepted) {
  // The row itself is the first level.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The row takes one level and what is inside it starts at depth 1, so the debug text has
  // kMaxDepth - 1 pairs of brackets.
  auto ok = DecodeRows(nested(kMaxDepth), 4096);
  EXPECT_FALSE(ok.err) << ok.err.What();
  EXPECT_EQ(ok.rows, "(c:" + nested(kMaxDepth - 1) + ")");
  auto deep = DecodeRows(nested(2 * kMaxDepth), 4096);
  // Bytes 0 to 9999 open the permitted levels; the bracket at byte 10000 is the first one too
  // deep.
  EXPECT_EQ(deep.err.What(), "json: exceeded max depth (at byte 10000)");

  StringReader r(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  RowDecoder d(r);
  boost::json::monotonic_resource arena;
  // NextValue starts at depth 0, so a value may use the full kMaxDepth as well. The arena is not
  // owned by the storage_ptr and has to outlive the value.
  EXPECT_TRUE(d.NextValue(boost::json::storage_ptr(&arena)));
}

TEST(RowDecoderTest, ValueLongerThanTheCapIsRefusedWithoutHoldingMore) {
  // The middle row is four bytes over the cap: kMaxValueBytes of x plus two quotes and two
  // brackets.
  std::string body = "[1][\"" + std::string(kMaxValueBytes, 'x') + "\"][2]";
  StringReader r(body, 64 << 10);
  RowDecoder d(r);
  RowBatch b;
  auto n = d.NextRows(b);
  ASSERT_FALSE(n);
  EXPECT_NE(::tools::As<ValueTooLargeError>(n.error()), nullptr);
  EXPECT_EQ(n.error().What(), "json: value longer than 67108864 bytes");
  EXPECT_EQ(Dump(b), "(n:1)");
  // The refused string may have been partly decoded into the batch, so its capacity is bounded by
  // the cap plus a margin of 1 MiB.
  EXPECT_LT(b.Capacity(), kMaxValueBytes + (1u << 20));

  // Just below the cap still passes.
  std::string fits = "[\"" + std::string(kMaxValueBytes - 4, 'y') + "\"]";
  // Two bytes, kMaxValueBytes - 4 and two more make exactly kMaxValueBytes, and NextRows refuses
  // only a finished row that is longer than that.
  auto got = DecodeRows(fits, 64 << 10);
  EXPECT_FALSE(got.err) << got.err.What();
  // The dump puts "(s:" and ")" around the text, four characters.
  EXPECT_EQ(got.rows.size(), kMaxValueBytes - 4 + 4);
}

// Values past the limit are checked and counted, never kept: a row of millions
// of tiny values costs no more memory than its first two.
TEST(RowDecoderTest, LimitedRowsKeepTheirFirstValuesAndCountTheRest) {
  const struct {
    std::string body;
    std::string rows;
    std::vector<std::size_t> lengths;
    std::string err;
  } cases[] = {
      {"[1,\"a\"][2][] null", "(n:1 | s:a)(n:2)()()", {2, 1, 0, 0}, ""},
      {"[1,\"a\",3,\"long\",[1,[2]],{\"k\":1},null,true,false]", "(n:1 | s:a)", {9}, ""},
      {"[1,\"a\"][1,2,3,tru]", "(n:1 | s:a)", {2}, "json: invalid character ']' in literal true (expecting 'e') (at byte 17)"},
      {"[1,2,{\"a\" 1}]", "", {}, "json: invalid character '1' after object key (at byte 10)"},
      {"[1,2,3", "", {}, "json: unexpected EOF (at byte 6)"},
      {"[1,2,3,\"x\",[4],5,x]", "", {}, "json: invalid character 'x' looking for beginning of value (at byte 17)"},
      {"[1,2,3,\"x\",[4],5][6]", "(n:1 | n:2)(n:6)", {6, 1}, ""},
  };
  for (const auto& c : cases) {
    // Small chunks make ParseRow stop among the counted values and resume at the last one. That
    // value is read again, so it must be taken off the count first: [1,2,3,"x",[4],5] has length
    // 6, 2 kept and 4 dropped, at every chunk size.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      StringReader r(c.body, chunk);
      RowDecoder d(r);
      d.LimitRowValues(2);
      RowBatch b;
      ::tools::Error err;
      for (;;) {
        // The batch is not cleared between calls, so it gathers all the rows of the body.
        auto n = d.NextRows(b);
        if (!n) err = n.error();
        if (!n || *n == 0) break;
      }
      EXPECT_EQ(Dump(b), c.rows) << c.body;
      std::vector<std::size_t> lengths;
      for (std::size_t i = 0; i < b.Rows(); ++i) lengths.push_back(b.Length(i));
      EXPECT_EQ(lengths, c.lengths) << c.body;
      EXPECT_EQ(err.What(), c.err) << c.body;
    }
  }

  std::string huge = "[1,2";
  for (int i = 0; i < 5'000'000; ++i) huge += ",0";
  huge += "][3,4]";
  StringReader r(huge, 64 << 10);
  RowDecoder d(r);
  d.LimitRowValues(2);
  RowBatch b;
  // Only four numbers are kept, far below kRowBatchBytes, so one call returns both rows.
  ASSERT_EQ(d.NextRows(b).value_or(0), 2u);
  // The 2 kept values plus the 5,000,000 counted ones.
  EXPECT_EQ(b.Length(0), 5'000'002u);
  EXPECT_EQ(b.Length(1), 2u);
  EXPECT_LT(b.Capacity(), std::size_t{1} << 20);

  // Past the cap on a row's text it is still too large, counted or not.
  std::string too_long = "[1";
  while (too_long.size() <= kMaxValueBytes) too_long += ",0";
  too_long += "]";
  StringReader rl(too_long, 64 << 10);
  RowDecoder dl(rl);
  dl.LimitRowValues(2);
  RowBatch bl;
  // The length is measured from the row's first byte, which NextRows remembers across resumes, so
  // the cap holds even though the text already checked is let go.
  auto n = dl.NextRows(bl);
  ASSERT_FALSE(n);
  EXPECT_NE(::tools::As<ValueTooLargeError>(n.error()), nullptr);
  EXPECT_EQ(bl.Rows(), 0u);
}

TEST(RowDecoderTest, BatchesAreHandedOnAtTheirSize) {
  std::string body;
  for (int i = 0; i < 40000; ++i) body += "[" + std::to_string(i) + ",\"some text to fill the batch\"]";
  StringReader r(body);
  RowDecoder d(r);
  RowBatch b;
  std::size_t total = 0, batches = 0;
  for (;;) {
    // NextRows appends, so without this Bytes would still include the previous batch and each call
    // would return after one row.
    b.Clear();
    auto n = d.NextRows(b);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    ++batches;
    total += *n;
    // The size is checked after each row, so a batch can pass the limit by its last row at most,
    // and these rows are short.
    EXPECT_LT(b.Bytes(), kRowBatchBytes + 200);
  }
  EXPECT_EQ(total, 40000u);
  EXPECT_GT(batches, 5u);
  // Nothing follows the last row, so every byte counts as consumed.
  EXPECT_EQ(d.Offset(), body.size());

  // A body that trickles in still fills its batches.
  StringReader slow("[1] [2] [3]", 4);
  RowDecoder ds(slow);
  b.Clear();
  // Four bytes per read deliver about one row at a time, yet a single call keeps reading until the
  // batch is full or the body ends.
  EXPECT_EQ(ds.NextRows(b).value_or(0), 3u);
}

}  // namespace
}  // namespace internal::export_tools
