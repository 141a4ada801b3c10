// The document writer against a plain reference writer kept here (the first,
// straightforward version of the escaping and of the number texts), on a
// generated corpus: escapes, bytes that are not UTF-8, numbers of every kind,
// nested values, empty and null rows, long texts. Both read the same decoded
// batches; the documents must be equal byte for byte.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal/export-tools/row_decoder.hpp"
#include "internal/export-tools/test_fakes.hpp"
#include "internal/export-tools/value_to_string.hpp"
#include "internal/export-tools/xml_export.hpp"
#include "tools/text/utf8.hpp"

namespace internal::export_tools {
namespace {

namespace uc = plugin_use_case;

// ---- the reference ----------------------------------------------------------

bool RefInXmlCharRange(char32_t c) {
  // Surrogates and U+FFFE, U+FFFF fall in the gaps between the ranges. The copy is kept apart from
  // InXmlCharRange, since a shared function could not show a difference between the two writers.
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Goes through s one byte or one decoded sequence at a time, with no table and no 16-byte blocks,
// so the result cannot depend on where a special byte sits. It does share utf8::Decode with
// WriteEscaped: an error in the decoder itself would change both documents alike and go unnoticed
// here.
void RefEscape(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp = 0;
      // n == 0 means no valid sequence starts at i. A valid sequence outside the Char range, such
      // as U+FFFE, still has its length in n.
      const std::size_t n = ::tools::utf8::Decode(s.substr(i), cp);
      if (n != 0 && RefInXmlCharRange(cp))
        out.append(s.substr(i, n));
      else
        out += "\xEF\xBF\xBD";
      // A bad byte is skipped alone, so E2 82 followed by 'A' gives two replacements and then 'A';
      // U+FFFE is skipped whole and gives one.
      i += n != 0 ? n : 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        // Plain ASCII also lands in this default branch, unlike in WriteEscaped, where only
        // control bytes are left by then. 0x7F is not below 0x20 and is copied as it is.
        if (c < 0x20)
          out += "\xEF\xBF\xBD";
        else
          out.push_back(static_cast<char>(c));
    }
    ++i;
  }
}

// Plain decimal of the shortest round-trip digits.
void RefNumber(std::string& out, double d) {
  // NaN and the infinities have to leave first: their to_chars text has no exponent, and the split
  // at 'e' below relies on one.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double, here
  // always with an exponent: 123.456 becomes 1.23456e+02.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign is taken from the text and not from a comparison with zero, so -0.0 keeps it and
  // comes out as -0.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp = 0;
  const std::string_view ex = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over: "+02" is read
  // from its '0' and gives 2.
  std::from_chars(ex.data() + (ex.front() == '+' ? 1 : 0), ex.data() + ex.size(), exp);
  // dp is how many digits stand before the decimal point. For 1.23456e+02 the digits are 123456,
  // dp is 3 and nd is 6, so the last branch below writes 123.456.
  const int dp = exp + 1;
  const int nd = static_cast<int>(digits.size());
  if (digits == "0") {
    out += "0";
  } else if (dp <= 0) {
    // 1.5e-8 has digits 15 and dp -7: seven zeros follow the point, giving 0.000000015.
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    // 1e21 has the single digit 1 and dp 22, so 21 zeros are added and no point is written.
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
}

// Builds the whole document in memory in exportTo's order: all names, all types, then the rows.
// Row lengths are not checked, so the comparison holds only for batches whose rows match cols;
// exportTo would stop at another row.
std::string RefDocument(const std::vector<uc::ColumnInfo>& cols, const std::vector<uc::RowBatch>& batches) {
  std::string out = "<xmlExportScheme>";
  for (const auto& c : cols) {
    out += "<Columns>";
    RefEscape(out, c.Name);
    out += "</Columns>";
  }
  for (const auto& c : cols) {
    out += "<FieldTypes>";
    RefEscape(out, c.ColumnType);
    out += "</FieldTypes>";
  }
  for (const auto& b : batches) {
    for (std::size_t i = 0; i < b.Rows(); ++i) {
      out += "<Items>";
      for (const auto& v : b.Row(i)) {
        out += "<Field>";
        switch (v.kind()) {
          case uc::ValueKind::kNumber:
            RefNumber(out, v.number);
            break;
          case uc::ValueKind::kString:
          case uc::ValueKind::kComposite:
            RefEscape(out, b.Text(v));
            break;
          case uc::ValueKind::kTrue:
            out += "true";
            break;
          case uc::ValueKind::kFalse:
            out += "false";
            break;
          case uc::ValueKind::kNull:
            // Already escaped: the null text is <nil>, and it does not pass through RefEscape.
            out += "&lt;nil&gt;";
            break;
        }
        out += "</Field>";
      }
      out += "</Items>";
    }
  }
  return out + "</xmlExportScheme>";
}

// ---- the corpus ---------------------------------------------------------------

class Corpus {
 public:
  // The generator's state is the only source of choices, so within one build a seed printed by a
  // failing test is enough to get the same corpus back.
  explicit Corpus(std::uint64_t seed) : rng_(seed) {}

  // A JSON number literal, or a double's shortest text.
  std::string Number() {
    switch (Pick(9)) {
      case 0:
        // The arithmetic shift by 0 to 63 bits spreads the magnitudes from 19-digit integers down
        // to 0 and -1; unshifted values alone would nearly all be huge.
        return std::to_string(static_cast<std::int64_t>(rng_()) >> Pick(64));
      case 1:
        return std::to_string(Pick(100000)) + "." + std::to_string(Pick(10));  // halves, tenths
      case 2:
        return std::to_string(Pick(1000)) + "." + std::string(Pick(6), '0') + std::to_string(Pick(1000));
      case 3: {
        // Any finite double, from its bits.
        double d;
        // Bits whose exponent field is all ones are an infinity or a NaN, which JSON cannot write,
        // so they are drawn again.
        do {
          const std::uint64_t bits = rng_();
          std::memcpy(&d, &bits, sizeof d);
        } while (!std::isfinite(d));
        char buf[40];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
      }
      case 4: {
        // Sums and products that land near short decimals.
        const double d = (static_cast<double>(Pick(20000)) - 10000) / std::pow(10.0, Pick(10)) * (Pick(2) ? 1.1 : 0.1);
        char buf[40];
        return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
      }
      case 5:
        return Pick(2) ? "-0" : "-0.0";
      case 6:
        // Exponents run from -350 to 349, past the range of a double at both ends.
        return "1e" + std::to_string(static_cast<int>(Pick(700)) - 350);
      case 7:
        return std::to_string(Pick(10)) + "." + std::to_string(rng_() % 100000000000000000ull) + "e-" +
               std::to_string(Pick(12));
      default:
        return std::to_string(Pick(1u << 30)) + "." + std::to_string(Pick(100)) + "5";
    }
  }

  // A JSON string: markup, escapes, control bytes, bytes that are not UTF-8.
  std::string String() {
    // Doubled backslashes make JSON escapes for the decoder to resolve, while the \x pieces put
    // raw bytes into the body. Neighbours can join into something valid: C3 followed by 80 80
    // reads as U+00C0 and one stray byte, and the escapes for D800 and DFFF in a row form a
    // surrogate pair.
    static const std::vector<std::string> pieces = {"a",
                                                    "text ",
                                                    "<",
                                                    ">",
                                                    "&",
                                                    "'",
                                                    "\\\"",
                                                    "\\\\",
                                                    "\\n",
                                                    "\\t",
                                                    "\\r",
                                                    "\\u0001",
                                                    "\\u001f",
                                                    "\\ud800",
                                                    "\\udfff",
                                                    "\\ud83d\\ude00",
                                                    "\x01",
                                                    "\x1f",
                                                    "\x7f",
                                                    "é",
                                                    "世界",
                                                    "🙂",
                                                    "\xFF",
                                                    "\xC3",
                                                    "\xE2\x82",
                                                    "\xC0\xAF",
                                                    "\xED\xA0\x80",
                                                    "\xEF\xBF\xBE",
                                                    "\xEF\xBF\xBF",
                                                    "\xF4\x90\x80\x80",
                                                    "\x80\x80",
                                                    " ",
                                                    "0123456789abcdef"};
    std::string s = "\"";
    // A quarter of the strings are empty and most others have up to 11 pieces. About one in fifty
    // of the rest draws up to 7999 pieces, which can exceed kTextSlice and so take MarshalRow's
    // slice by slice path.
    const std::size_t n = Pick(4) == 0 ? 0 : Pick(Pick(50) == 0 ? 8000 : 12);
    for (std::size_t i = 0; i < n; ++i) s += pieces[Pick(pieces.size())];
    return s + "\"";
  }

  std::string Value(int depth) {
    // Cases 7 and 8 are the containers. At depth 3 they are out of reach, which ends the
    // recursion: a value nests at most three containers deep. Numbers and strings have two cases
    // each and come up twice as often as the other kinds.
    switch (Pick(depth < 3 ? 9 : 7)) {
      case 0:
      case 1:
        return Number();
      case 2:
      case 3:
        return String();
      case 4:
        return "true";
      case 5:
        return "false";
      case 6:
        return "null";
      case 7: {
        std::string s = "[";
        for (std::size_t i = 0, n = Pick(4); i < n; ++i) s += (i ? "," : "") + Value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        // Keys come from k0 to k2 while an object has up to three entries, so the same key can
        // appear twice in one object.
        for (std::size_t i = 0, n = Pick(4); i < n; ++i)
          s += (i ? ",\"k" : "\"k") + std::to_string(Pick(3)) + "\":" + Value(depth + 1);
        return s + "}";
      }
    }
  }

  // A body of `rows` rows of `cols` values; some rows are null or empty when
  // there are no columns.
  std::string Body(std::size_t cols, std::size_t rows) {
    std::string b;
    for (std::size_t r = 0; r < rows; ++r) {
      if (cols == 0) {
        // Both forms have to count as a row of no values, because exportTo compares the row's
        // length with zero columns.
        b += Pick(2) ? "[]\n" : "null\n";
        continue;
      }
      b += "[";
      for (std::size_t c = 0; c < cols; ++c) b += (c ? "," : "") + Value(0);
      b += "]\n";
    }
    return b;
  }

  // A number from 0 to n - 1; n must not be 0, as it is the divisor.
  std::size_t Pick(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

 private:
  std::mt19937_64 rng_;
};

// Reads the whole body into batches, a fresh one per round, so that both writers can be given the
// same decoded values.
std::vector<uc::RowBatch> Decode(const std::string& body, std::size_t cols) {
  testing::StringReader r(body);
  RowDecoder d(r);
  d.LimitRowValues(cols);
  std::vector<uc::RowBatch> batches;
  for (;;) {
    uc::RowBatch b;
    auto n = d.NextRows(b);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one. A failed read is recorded and ends the loop below.
    EXPECT_TRUE(n) << n.error().What();
    if (!n || *n == 0) break;
    batches.push_back(std::move(b));
  }
  return batches;
}

TEST(ExportToDiffTest, DocumentsMatchTheReferenceWriterByteForByte) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    Corpus corpus(seed);
    // Seeds 8, 16 and 24 have no columns and cover the null and empty rows; the others have 1 to
    // 12.
    const std::size_t ncols = seed % 8 == 0 ? 0 : 1 + corpus.Pick(12);
    std::vector<uc::ColumnInfo> cols;
    for (std::size_t c = 0; c < ncols; ++c) {
      std::string name = corpus.String();
      // Only the outer quotes are cut off. The name is never decoded as JSON, so its backslashes
      // stay as characters and its raw bytes test the escaping of the head.
      cols.push_back({name.substr(1, name.size() - 2), c % 2 ? "string" : "int <&>"});
    }
    const auto batches = Decode(corpus.Body(ncols, 300 + corpus.Pick(3000)), ncols);
    // Everything is sent before exportTo starts on this same thread, so the queue needs room for
    // all batches: a Send that waited for room would never be woken.
    auto q = std::make_shared<uc::RowsQueue>(batches.size() + 1);
    for (const auto& b : batches) ASSERT_EQ(q->Send(::tools::Context::Background(), b), ::tools::ChanStatus::kOk);
    // Without the close exportTo would go on waiting for another batch after the last one.
    q->Close();
    testing::StringWriter w;
    ASSERT_FALSE(exportTo(::tools::Context::Background(), w, cols, q.get()));
    const std::string want = RefDocument(cols, batches);
    if (w.out != want) {
      std::size_t at = 0;
      while (at < want.size() && at < w.out.size() && want[at] == w.out[at]) ++at;
      // Shows up to 120 bytes starting 40 before the first difference; a plain equality check
      // would print both documents, which can be very long.
      FAIL() << "seed " << seed << ": documents differ at byte " << at << ": got \""
             << w.out.substr(at > 40 ? at - 40 : 0, 120) << "\", want \"" << want.substr(at > 40 ? at - 40 : 0, 120)
             << "\"";
    }
  }
}

// Numbers alone, many more of them: the texts of the fast paths against the
// reference's.
TEST(ExportToDiffTest, NumberTextsMatchTheReference) {
  Corpus corpus(99);
  std::vector<double> values = {
      0.5,       -0.5,       0.1,   0.2,    0.30000000000000004,    1e-8, 1.5e-8,     9999999.5,
      1e7 - 0.5, 123456.789, 0.001, 5e-324, 1.7976931348623157e308, 2.5,  1e15 + 0.5, 4503599627370495.5};
  for (int i = 0; i < 200000; ++i) {
    const std::string lit = corpus.Number();
    // Starts at 0 because from_chars leaves d alone when the literal is out of range, so 1e349 is
    // tested as 0.
    double d = 0;
    std::from_chars(lit.data(), lit.data() + lit.size(), d);
    values.push_back(d);
    // The product is usually not a short decimal, so it brings long digit strings, while the
    // quotient on the next line stays close to at most eight digits.
    values.push_back(d * 0.1);
    values.push_back(static_cast<double>(corpus.Pick(100000000)) / std::pow(10.0, corpus.Pick(9)));
  }
  for (double d : values) {
    std::string want;
    RefNumber(want, d);
    std::string got;
    AppendNumberText(got, d);
    // Hexfloat in the message gives the exact double, which the decimal texts being compared may
    // not.
    ASSERT_EQ(got, want) << std::hexfloat << d;
  }
}

}  // namespace
}  // namespace internal::export_tools
