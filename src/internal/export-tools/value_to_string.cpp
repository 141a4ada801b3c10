#include "internal/export-tools/value_to_string.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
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

bool AppendNonFinite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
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

void AppendNumberText(std::string& out, double d) {
  if (AppendNonFinite(out, d)) return;
  // Whole numbers below 2^53 are exact, and no shorter digits read back to them.
  if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
    if (d == 0 && std::signbit(d)) {
      out += "-0";
      return;
    }
    AppendInt(out, static_cast<std::int64_t>(d));
    return;
  }
  // Shortest digits from the scientific form "d.ddde-XX", laid out plainly.
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int nd = 0;
  const char* q = p;
  for (; q < r.ptr && *q != 'e'; ++q)
    if (*q != '.') digits[nd++] = *q;
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  int exp = 0;
  std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, exp);
  const int dp = exp + 1;  // value = 0.digits * 10^dp
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out.append(digits, static_cast<std::size_t>(nd));
  } else if (dp >= nd) {
    out.append(digits, static_cast<std::size_t>(nd));
    out.append(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out.append(digits, static_cast<std::size_t>(dp));
    out.push_back('.');
    out.append(digits + dp, static_cast<std::size_t>(nd - dp));
  }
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
