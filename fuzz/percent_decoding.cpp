// Query and percent decoding. Properties: escaping then unescaping gives the
// input back (paths and query members); the strict and the lenient decoders
// agree wherever the strict one succeeds; a parsed query, encoded and parsed
// again, is the same query.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "tools/tracing/baggage.hpp"
#include "tools/text/percent.hpp"
#include "tools/remote/urls.hpp"

namespace rm = tools::remote;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);

  const std::string lenient = tools::LenientPercentDecode(s);
  fuzz::Check(lenient.size() <= s.size(), "decoding never grows");
  if (auto strict = rm::Unescape(s, false)) fuzz::Check(*strict == lenient, "strict and lenient agree");
  if (auto trace = tools::PercentDecode(s)) fuzz::Check(*trace == lenient, "baggage decoding agrees");

  auto path = rm::Unescape(rm::EscapePath(s), false);
  fuzz::Check(path && *path == s, "path escape round trip");
  auto member = rm::Unescape(rm::QueryEscape(s), true);
  fuzz::Check(member && *member == s, "query escape round trip");

  const rm::Values q = rm::ParseQuery(s);
  const std::string encoded = rm::EncodeQuery(q);
  fuzz::Check(rm::ParseQuery(encoded) == q, "query round trip");
  fuzz::Check(rm::EncodeQuery(rm::ParseQuery(encoded)) == encoded, "query encoding is stable");

  const std::string clean = rm::CleanPath(s);
  fuzz::Check(rm::CleanPath(clean) == clean, "a clean path stays clean");
  return 0;
}
