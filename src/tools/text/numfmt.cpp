/*
 * Turns a double into its shortest round-trip digits once, then lays those digits out as plain
 * decimal or with an exponent. Each public function gets a sign, a digit string and a decimal
 * position from Shortest and hands them to Plain or Exponent. They differ only in where they
 * switch layout and in how they treat NaN and infinities. Text is appended, so what the caller
 * already has in the string stays.
 */
#include "tools/text/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tools {
namespace {

struct Digits {
  bool neg = false;
  std::string d;  // significant digits, no leading zeros ("0" for zero)
  int dp = 0;     // value = 0.d * 10^dp
};

Digits Shortest(double v) {
  // The longest shortest form, such as -1.7976931348623157e+308, takes 24 characters, so the
  // buffer always suffices.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.neg = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') out.d.push_back(c);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // Moves the point in front of the first digit: 12.5 arrives as "1.25e+01", giving digits "125"
  // and dp 2.
  out.dp = exp + 1;
  if (out.d == "0") out.dp = 1;
  return out;
}

// The point falls before, after or inside the digits: "15" with dp -6 gives "0.00000015", "1" with
// dp 3 gives "100", "125" with dp 2 gives "12.5".
void Plain(std::string& out, const Digits& g) {
  if (g.neg) out.push_back('-');
  const int nd = static_cast<int>(g.d.size());
  if (g.dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.dp), '0');
    out += g.d;
  } else if (g.dp >= nd) {
    out += g.d;
    out.append(static_cast<size_t>(g.dp - nd), '0');
  } else {
    out.append(g.d, 0, static_cast<size_t>(g.dp));
    out.push_back('.');
    out.append(g.d, static_cast<size_t>(g.dp));
  }
}

// min_exp_digits: 2 for the %e style ("e+06"), 1 for JSON's cleaned form ("e-7").
void Exponent(std::string& out, const Digits& g, int min_exp_digits) {
  if (g.neg) out.push_back('-');
  out.push_back(g.d[0]);
  if (g.d.size() > 1) {
    out.push_back('.');
    out.append(g.d, 1);
  }
  int exp = g.dp - 1;
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  std::string e = std::to_string(exp);
  if (static_cast<int>(e.size()) < min_exp_digits) e.insert(0, min_exp_digits - e.size(), '0');
  out += e;
}

}  // namespace

void AppendJsonNumber(std::string& out, double v) {
  const double a = std::fabs(v);
  Digits g = Shortest(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Positive exponents keep two digits ("1e+21"); negative ones lose the
    // leading zero ("1e-7").
    Exponent(out, g, g.dp - 1 < 0 ? 1 : 2);
  } else {
    Plain(out, g);
  }
}

void AppendPlainDecimal(std::string& out, double v) { Plain(out, Shortest(v)); }

void AppendGeneral(std::string& out, double v) {
  // NaN and infinities must leave here, because Shortest expects digits and an exponent.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  Digits g = Shortest(v);
  const int exp = g.dp - 1;
  if (v != 0 && (exp < -4 || exp >= 6))
    Exponent(out, g, 2);
  else
    Plain(out, g);
}

}  // namespace tools
