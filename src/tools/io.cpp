/*
 * Drains a Reader into one string, doubling the buffer whenever it fills; a read error discards
 * what was collected.
 */
#include "tools/io.hpp"

namespace tools {

Result<std::string> ReadAllFrom(Reader& r, std::size_t size_hint) {
  std::string out;
  out.resize(size_hint > 0 ? size_hint + 1 : 64 * 1024);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    auto n = r.Read(out.data() + used, out.size() - used);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

}  // namespace tools
