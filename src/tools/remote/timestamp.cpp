#include "tools/remote/timestamp.hpp"

#include <cstdio>

namespace tools::remote {
namespace {

using namespace std::chrono;

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error BadTime(std::string_view text) {
  return Error::New("parsing time \"" + std::string(text) + "\" as RFC 3339: invalid format");
}

}  // namespace

Result<Timestamp> ParseRFC3339(std::string_view text) {
  int y, mo, d, h, mi, s;
  if (!Digits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) || text[16] != ':' ||
      !Digits(text, 17, 2, s))
    return Fail(BadTime(text));
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (text[pos] == '.') {
    ++pos;
    std::int64_t value = 0;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (digits == 9) return Fail(BadTime(text));
      value = value * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return Fail(BadTime(text));
    for (int i = digits; i < 9; ++i) value *= 10;
    frac = nanoseconds(value);
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return Fail(BadTime(text));
    offset = minutes(oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(BadTime(text));
  }
  if (pos != text.size()) return Fail(BadTime(text));

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59)
    return Fail(Error::New("parsing time \"" + std::string(text) + "\": value out of range"));
  Timestamp t;
  t.seconds = sys_seconds(sys_days(date)) + hours(h) + minutes(mi) + seconds(s) - offset;
  t.nanos = frac;
  t.offset = offset;
  return t;
}

std::string FormatRFC3339(const Timestamp& t) {
  const sys_seconds local = t.seconds + t.offset;
  const sys_days day_point = floor<days>(local);
  const year_month_day date(day_point);
  const hh_mm_ss<seconds> tod(local - day_point);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos.count() != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(t.nanos.count()));
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.offset.count() == 0) {
    out += 'Z';
  } else {
    const long long m = t.offset.count() < 0 ? -t.offset.count() : t.offset.count();
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", t.offset.count() < 0 ? '-' : '+', m / 60, m % 60);
    out += buf;
  }
  return out;
}

}  // namespace tools::remote

namespace tools::json {

Status Codec<remote::Timestamp>::Append(std::string& out, const remote::Timestamp& v) {
  AppendString(out, remote::FormatRFC3339(v));
  return {};
}

Status Codec<remote::Timestamp>::Read(const Any& in, remote::Timestamp& v, ReadState& state) {
  if (in.is_null()) return {};
  const auto* s = in.if_string();
  if (!s) return Fail(state.Mismatch(in, "Time"));
  auto t = remote::ParseRFC3339(std::string_view(s->data(), s->size()));
  if (!t) return Fail(t.error());
  v = *t;
  return {};
}

}  // namespace tools::json
