#pragma once
// What every fuzz target uses to report a broken property: a message on
// standard error, then abort (which libFuzzer records as a finding).

#include <cstdio>
#include <cstdlib>
#include <string_view>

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
