#pragma once
// Writing a text as a quoted JSON string into room made for it: the escaping
// behind AppendString. The common case, a short text that needs no escaping,
// is inline here, for writers that put out many small texts (rows of a table).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tools::json {

namespace detail {

// Writes the rest of a JSON string from p, the closing quote included.
char* WriteStringRest(char* out, const unsigned char* p, const unsigned char* end);

// Whether c is written otherwise than as itself: control bytes, '"', '\\',
// '<', '>', '&' and every byte of a multi-byte character (checked as UTF-8).
constexpr bool Special(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

// Eight bytes at a time: a byte loop's exit is a costly misprediction on
// texts of a few bytes.
inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighs = kOnes * 0x80;

inline std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t Load4(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether none of the eight bytes of w is Special. Each test is exact about
// whether any byte matches, which is all that is asked.
inline bool NoneSpecial(std::uint64_t w) {
  auto any_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t special = (w & kHighs) | ((w - kOnes * 0x20) & ~w & kHighs);
  for (const unsigned char c : {'"', '\\', '<', '>', '&'}) special |= any_zero(w ^ (kOnes * c));
  return special == 0;
}

// How many of the n bytes at p are vouched for as not Special from the
// start: n when all are; otherwise a point before the first Special byte.
// Reads nothing outside the n bytes (overlapping words for the tail).
inline std::size_t PlainPrefix(const unsigned char* p, std::size_t n) {
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
      if (!NoneSpecial(Load8(p + i))) return i;
    return i == n || NoneSpecial(Load8(p + n - 8)) ? n : i;
  }
  if (n >= 4) return NoneSpecial(Load4(p) | std::uint64_t{Load4(p + n - 4)} << 32) ? n : 0;
  for (std::size_t i = 0; i < n; ++i)
    if (Special(p[i])) return 0;
  return n;
}

// Copies n bytes; up to 16 as two overlapping words, with no call and no
// access outside the n bytes.
inline void CopyText(char* out, const unsigned char* p, std::size_t n) {
  if (n > 16) {
    std::memcpy(out, p, n);
  } else if (n >= 8) {
    const std::uint64_t a = Load8(p), b = Load8(p + n - 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + n - 8, &b, 8);
  } else if (n >= 4) {
    const std::uint32_t a = Load4(p), b = Load4(p + n - 4);
    std::memcpy(out, &a, 4);
    std::memcpy(out + n - 4, &b, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(p[i]);
  }
}

}  // namespace detail

// Writes bytes that are JSON already (a key and its colon, say) at out, which
// has room for them; returns the end of what it wrote.
inline char* WriteRaw(char* out, std::string_view json) {
  detail::CopyText(out, reinterpret_cast<const unsigned char*>(json.data()), json.size());
  return out + json.size();
}

// Writes what AppendString appends for s at out, which has room for
// StringSize(s) bytes (2 + 6 * s.size() always suffices); returns the end of
// what it wrote.
inline char* WriteString(char* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t plain = detail::PlainPrefix(p, s.size());
  *out++ = '"';
  detail::CopyText(out, p, plain);
  out += plain;
  if (plain == s.size()) {
    *out++ = '"';
    return out;
  }
  return detail::WriteStringRest(out, p + plain, p + s.size());
}

}  // namespace tools::json
