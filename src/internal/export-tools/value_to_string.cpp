#include "internal/export-tools/value_to_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/text/numfmt.hpp"

namespace internal::export_tools {
namespace {

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Values inside a list or an object, in the generic debug form.
void AppendDebug(std::string& out, const ::tools::json::Any& v) {
  switch (v.kind()) {
    case boost::json::kind::double_:
      ::tools::AppendGeneral(out, v.get_double());
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDebug(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(' ');
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out.push_back(':');
        AppendDebug(out, kv->value());
      }
      out.push_back(']');
      return;
    }
    default:
      AppendValueString(out, v, false);
  }
}

// d written with k <= 8 decimals, when that is its shortest text: |d| * 10^k
// is a whole number m below 10^15 that does not end in 0, m / 10^k reads back
// as d, and neither neighbour of m / 10 does at k - 1 decimals. Then no other
// text of k digits or fewer reads back as d (below 10^15 a double's rounding
// interval spans less than a quarter of the last decimal), so this is the text
// the shortest round trip gives. nullptr when d is not such a number.
char* WriteFewDecimals(char* p, double d) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  const double a = std::fabs(d);
  if (!(a >= 1e-8 && a < 1e7)) return nullptr;
  for (int k = 1; k <= 8; ++k) {
    const double x = a * kPow10[k];
    if (x != std::trunc(x)) continue;
    if (x >= 1e15) return nullptr;
    const auto m = static_cast<std::uint64_t>(x);
    if (m % 10 == 0 || static_cast<double>(m) / kPow10[k] != a) return nullptr;
    const std::uint64_t c = m / 10;
    if (static_cast<double>(c) / kPow10[k - 1] == a || static_cast<double>(c + 1) / kPow10[k - 1] == a)
      return nullptr;
    char digits[24];
    const int nd = static_cast<int>(std::to_chars(digits, digits + sizeof digits, m).ptr - digits);
    if (d < 0) *p++ = '-';
    if (nd <= k) {
      *p++ = '0';
      *p++ = '.';
      std::memset(p, '0', static_cast<std::size_t>(k - nd));
      p += k - nd;
      std::memcpy(p, digits, static_cast<std::size_t>(nd));
      return p + nd;
    }
    std::memcpy(p, digits, static_cast<std::size_t>(nd - k));
    p += nd - k;
    *p++ = '.';
    std::memcpy(p, digits + (nd - k), static_cast<std::size_t>(k));
    return p + k;
  }
  return nullptr;
}

}  // namespace

char* WriteNumberText(char* p, double d) {
  const auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  if (std::isnan(d)) {
    put("NaN");
    return p;
  }
  if (std::isinf(d)) {
    put(d > 0 ? "+Inf" : "-Inf");
    return p;
  }
  // Whole numbers below 2^53 are exact, and no shorter digits read back to them.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    if (d == 0 && std::signbit(d)) {
      put("-0");
      return p;
    }
    return std::to_chars(p, p + 24, static_cast<std::int64_t>(d)).ptr;
  }
  if (char* q = WriteFewDecimals(p, d)) return q;
  // Shortest digits from the scientific form "d.ddde-XX", laid out plainly.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* q = buf;
  if (*q == '-') {
    *p++ = '-';
    ++q;
  }
  char digits[24];
  int nd = 0;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[nd++] = *q;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, exp);
  const int dp = exp + 1;  // value = 0.digits * 10^dp
  if (dp <= 0) {
    put("0.");
    std::memset(p, '0', static_cast<std::size_t>(-dp));
    p += -dp;
    put(std::string_view(digits, static_cast<std::size_t>(nd)));
  } else if (dp >= nd) {
    put(std::string_view(digits, static_cast<std::size_t>(nd)));
    std::memset(p, '0', static_cast<std::size_t>(dp - nd));
    p += dp - nd;
  } else {
    put(std::string_view(digits, static_cast<std::size_t>(dp)));
    *p++ = '.';
    put(std::string_view(digits + dp, static_cast<std::size_t>(nd - dp)));
  }
  return p;
}

void AppendNumberText(std::string& out, double d) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + kMaxNumberText, [&](char* base, std::size_t) {
    return static_cast<std::size_t>(WriteNumberText(base + old, d) - base);
  });
}

void AppendValueString(std::string& out, const ::tools::json::Any& value, bool decimal_comma) {
  switch (value.kind()) {
    case boost::json::kind::double_: {
      const double d = value.get_double();
      const std::size_t start = out.size();
      AppendNumberText(out, d);
      if (decimal_comma) {
        if (auto dot = out.find('.', start); dot != std::string::npos) out[dot] = ',';
      }
      return;
    }
    case boost::json::kind::int64:
      AppendInt(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      AppendInt(out, value.get_uint64());
      return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      out.append(s.data(), s.size());
      return;
    }
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::array:
    case boost::json::kind::object:
      AppendDebug(out, value);
      return;
  }
}

std::string ValueToString(const ::tools::json::Any& value, bool decimal_comma) {
  std::string out;
  AppendValueString(out, value, decimal_comma);
  return out;
}

}  // namespace internal::export_tools
