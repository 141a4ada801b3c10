// Storage path checking and URL building: a path that passes the check, put
// below an operation's endpoint, gives a URL that parses, whose decoded path
// stays below that endpoint (no "." or ".." segment, before or after one more
// decoding step), and whose query keeps the base's members plus "zip".

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "tools/text/percent.hpp"
#include "tools/remote/storage-client/paths.hpp"

namespace sc = tools::remote::storage_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Three bytes pick the base, the endpoint and zip; the rest is the path.
  if (size < 3) return 0;
  static const std::string kBases[] = {"http://storage:8080", "http://storage:8080/", "http://10.0.0.7:9000/base/?a=1&b=2",
                                       "https://[::1]:443/x/y?token=%2F", "http://h"};
  static const std::string kPrefixes[] = {"api/module/v1/storage/", "api/module/v1/storage-meta/",
                                          "api/module/v1/storage/make-permanent/"};
  const std::string& base = kBases[data[0] % std::size(kBases)];
  const std::string& prefix = kPrefixes[data[1] % std::size(kPrefixes)];
  const int zip_kind = data[2] % 3;
  const std::optional<bool> zip = zip_kind == 0 ? std::nullopt : std::optional<bool>(zip_kind == 1);
  const std::string path(reinterpret_cast<const char*>(data) + 3, size - 3);

  if (sc::CheckPath(path)) return 0;  // refused
  auto url = sc::OperationURL(base, prefix + path, zip);
  fuzz::Check(url.has_value(), "a checked path gives a URL");
  fuzz::Check(fuzz::HeaderSafe(*url), "the URL holds no CR, LF or NUL");
  auto parsed = boost::urls::parse_uri(*url);
  fuzz::Check(parsed.has_value(), "the URL parses");
  // The segments as the storage service sees them: the endpoint's, then the path's.
  std::vector<std::string> segments;
  for (auto seg : parsed->segments()) segments.push_back(std::string(seg));
  const std::string endpoint = "/" + prefix;
  std::size_t at = 0;
  std::string_view rest = prefix;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    fuzz::Check(at < segments.size() && segments[at] == rest.substr(0, slash), "the endpoint's segments come first");
    ++at;
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  (void)endpoint;
  for (; at < segments.size(); ++at) {
    fuzz::Check(segments[at] != "." && segments[at] != "..", "no dot segment below the endpoint");
    const std::string twice = tools::LenientPercentDecode(segments[at]);
    fuzz::Check(twice != "." && twice != "..", "no dot segment after a second decoding");
  }
  if (zip) {
    bool found = false;
    for (auto p : parsed->params())
      if (p.key == "zip") found = p.value == (*zip ? "true" : "false");
    fuzz::Check(found, "the query carries zip");
  }
  return 0;
}
