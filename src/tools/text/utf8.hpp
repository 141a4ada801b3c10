#pragma once
// UTF-8 decoding: the one decoder of the formatter, the JSON codec, the metric
// labels and the export writer. (The XML reader keeps a fast path of its own
// that relies on its padded buffer.)

#include <cstddef>
#include <string_view>

namespace tools::utf8 {

// Decodes the sequence at the start of s (not empty). Returns its length, 1 to
// 4, with the code point in cp; or 0 when the bytes there are not one
// well-formed sequence: a stray continuation byte, an overlong form, a
// surrogate, a value past U+10FFFF, or a sequence cut short by the end of s.
inline std::size_t Decode(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if (i > 1 && (b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return len;
}

// Whether all of s is well-formed UTF-8.
inline bool Valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t n = Decode(s.substr(i), cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The number of code points in s, counting every byte that is not a
// continuation byte (so each byte of ill-formed text counts as one).
inline std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace tools::utf8
