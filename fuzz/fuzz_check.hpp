#pragma once
// What every fuzz target uses to report a broken property: a message on
// standard error, then abort (which libFuzzer records as a finding).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline void Check(bool ok, std::string_view what) {
  if (ok) return;
  std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// No CR, LF or NUL: what may stand in an HTTP header field.
inline bool HeaderSafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace fuzz

namespace fuzz {

// The input cut at each \x1f byte (a separator that keeps seeds readable);
// missing fields are empty.
inline std::vector<std::string> Fields(const unsigned char* data, std::size_t size, std::size_t count) {
  std::vector<std::string> out(count);
  std::size_t f = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1f && f + 1 < count) {
      ++f;
      continue;
    }
    out[f] += static_cast<char>(data[i]);
  }
  return out;
}

}  // namespace fuzz
