#include "internal/export-tools/value_to_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "tools/numfmt.hpp"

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
