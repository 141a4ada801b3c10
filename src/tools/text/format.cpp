/*
 * Turns typed arguments into text. VFormat walks a format string and takes one argument per verb,
 * while VJoinln and VJoin string arguments together with different spacing; all of them rely on
 * AppendText, which picks the form by the type held. Too few arguments leave a marker in the
 * output and surplus ones are ignored. Quote and DurationText supply the escaped and duration
 * forms.
 */
#include "tools/text/format.hpp"

#include <charconv>

#include "tools/text/numfmt.hpp"
#include "tools/text/utf8.hpp"

namespace tools {
namespace {

// Decides what Quote may copy as it stands; control characters and invisible ones such as the soft
// hyphen and zero-width space are refused.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF: the mask ignores
  // the plane and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Writes exactly width digits, highest first: 0x1b at width 4 gives 001b, and higher digits that
// do not fit are lost.
void AppendHex(std::string& out, std::uint64_t v, int width) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = width - 1; i >= 0; --i) out.push_back(kDigits[(v >> (4 * i)) & 0xF]);
}

// The plus flag matters only for errors, where it selects the detailed text; an empty error prints
// <nil>.
void AppendText(std::string& out, const FmtArg& a, bool plus) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          AppendGeneral(out, v);
        } else if constexpr (std::is_same_v<V, Error>) {
          out += v ? (plus ? v.Detailed() : v.What()) : "<nil>";
        } else if constexpr (std::is_same_v<V, Nanos>) {
          out += DurationText(v);
        } else {
          out += std::to_string(v);
        }
      },
      a.Get());
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // No step in the loop header: an undecodable byte advances by one, a decoded character by its
  // length.
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = utf8::Decode(s.substr(i), r);
    if (n == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x80) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string ToText(const FmtArg& arg) {
  std::string out;
  AppendText(out, arg, false);
  return out;
}

std::string VFormat(std::string_view f, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    // A percent sign that ends the format has no verb and is copied as it is.
    if (c != '%' || i + 1 == f.size()) {
      out.push_back(c);
      continue;
    }
    bool plus = false;
    char verb = f[++i];
    if (verb == '+' && i + 1 < f.size()) {
      plus = true;
      verb = f[++i];
    }
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    // With no argument left, %d yields %!d(MISSING) and formatting goes on.
    if (next == args.end()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *next++;
    switch (verb) {
      case 'q':
        out += Quote(ToText(a));
        break;
      case 'x':
        // Integers print in base 16 without padding, a negative one as a minus sign and its
        // magnitude. Other types print each byte of their text as two digits, so "hi" gives 6869.
        if (auto* u = std::get_if<std::uint64_t>(&a.Get())) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, *u, 16);
          out.append(buf, r.ptr);
        } else if (auto* s = std::get_if<std::int64_t>(&a.Get())) {
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof buf, *s, 16);
          out.append(buf, r.ptr);
        } else {
          for (unsigned char ch : ToText(a)) AppendHex(out, ch, 2);
        }
        break;
      default:  // v, s, d, t and anything else print the default text
        AppendText(out, a, plus);
    }
  }
  return out;
}

std::string VJoinln(std::initializer_list<FmtArg> args) {
  std::string out;
  bool first = true;
  for (const auto& a : args) {
    if (!first) out.push_back(' ');
    first = false;
    AppendText(out, a, false);
  }
  return out;
}

std::string VJoin(std::initializer_list<FmtArg> args) {
  std::string out;
  bool prev_string = true;
  bool first = true;
  for (const auto& a : args) {
    bool is_string = std::holds_alternative<std::string_view>(a.Get());
    // A space goes only between two neighbours that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (!first && !is_string && !prev_string) out.push_back(' ');
    AppendText(out, a, false);
    prev_string = is_string;
    first = false;
  }
  return out;
}

std::string DurationText(Nanos d) {
  // Same layout as the usual short duration form: the largest units first,
  // fractions only on the smallest unit, trailing zeros dropped.
  char buf[40];
  // The text is built from its end backwards, so units are written smallest first; w is the index
  // of the first character used.
  int w = sizeof buf;
  std::int64_t sn = d.count();
  bool neg = sn < 0;
  // Adding one before negating avoids overflow for the smallest 64-bit value, and the one is added
  // back unsigned: -5 becomes 4, then 5.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(sn + 1)) + 1 : static_cast<std::uint64_t>(sn);

  // Writes the last prec digits of v as a fraction and returns the rest. Trailing zeros are
  // skipped, and the point too if all are zero: 1500 with prec 3 writes .5 and returns 1.
  auto fmt_frac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };

  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // "µ" in UTF-8
      buf[--w] = '\xb5';
      // Stored after the second byte because the buffer fills backwards.
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // For 90.5 seconds this writes .5 and leaves 90, then 30 goes before it and 1 remains for
    // minutes: 1m30.5s. Smaller units stay even when zero, so 60 seconds give 1m0s.
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace tools
