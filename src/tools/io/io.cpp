/*
 * Drains a Reader into one string under an optional byte limit, where SIZE_MAX means none.
 */
#include "tools/io/io.hpp"

#include <algorithm>
#include <cstdint>

namespace tools {

Result<std::string> ReadAllFrom(Reader& r, std::size_t size_hint) { return ReadAllFrom(r, size_hint, SIZE_MAX); }

Result<std::string> ReadAllFrom(Reader& r, std::size_t size_hint, std::size_t limit) {
  // The extra byte tells a stream of exactly limit bytes from a longer one; SIZE_MAX stays as it
  // is, since adding 1 would wrap to 0.
  const std::size_t room = limit == SIZE_MAX ? SIZE_MAX : limit + 1;
  std::string out;
  out.resize(std::min(size_hint > 0 ? size_hint + 1 : std::size_t{64 * 1024}, room));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == room) return Fail(Error::New("stream longer than " + std::to_string(limit) + " bytes"));
      out.resize(out.size() > room / 2 ? room : std::max<std::size_t>(out.size() * 2, 1));
    }
    auto n = r.Read(out.data() + used, out.size() - used);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

}  // namespace tools
