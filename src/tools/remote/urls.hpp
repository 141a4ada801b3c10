#pragma once
// URL text helpers of the outbound clients: percent-encoding of paths and
// queries, query parsing and encoding, path cleaning and replacing the path of
// a base URL. No I/O; all functions are reentrant.

#include "tools/text/percent.hpp"
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/error.hpp"

namespace tools::remote {

// Percent-encodes s for a URL path: letters, digits, "-_.~" and "$&+,/:;=@"
// stay as they are (so "/" keeps separating segments), every other byte
// becomes %XX with upper-case hex.
std::string EscapePath(std::string_view s);
// Percent-encodes s for a query key or value: letters, digits and "-_.~" stay,
// a blank becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);
// Decodes %XX escapes (and "+" as a blank when plus_is_space); fails on a
// malformed escape.
Result<std::string> Unescape(std::string_view s, bool plus_is_space);

// A query: keys with their values in arrival order, keys in ascending order.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses a raw query ("a=1&b=2"); pairs that do not decode are dropped.
Values ParseQuery(std::string_view raw_query);
// "a=1&b=2": keys in ascending byte order, each value escaped with QueryEscape.
std::string EncodeQuery(const Values& values);

// The shortest equivalent of a slash-separated path: repeated slashes, "."
// and ".." segments resolved ("/a/../b//c/." gives "/b/c"); "" gives ".".
std::string CleanPath(std::string_view path);
// a and b joined with a "/" and cleaned; empty parts are ignored.
std::string JoinPath(std::string_view a, std::string_view b);

// The parts of an absolute URL that the clients need.
struct URLParts {
  std::string scheme;     // lower case
  std::string host;       // without brackets for IPv6, lower case
  std::string port;       // as written; "" when absent
  std::string path;       // decoded
  std::string raw_query;  // without "?"
};
// Parses an absolute URL such as "http://host:8080/a?b=c".
Result<URLParts> ParseURL(std::string_view url);

// base with its path replaced by `path` (unescaped; it is escaped with
// EscapePath) and, when given, its query replaced by `raw_query`. Scheme, user
// information, host, port and fragment stay as they were. With a host present
// a relative path is joined to it with a single "/". Fails when base does not
// parse as a URL reference.
Result<std::string> WithPath(std::string_view base, std::string_view path,
                             std::optional<std::string> raw_query = std::nullopt);

// The absolute URL that reference (such as a "Location" value) names relative
// to base; fails when either does not parse.
Result<std::string> ResolveURL(std::string_view base, std::string_view reference);

// url with the password of its user information replaced by "xxxxx"
// ("http://u:xxxxx@host/p"), for logs and spans; other URLs unchanged.
std::string RedactedURL(std::string_view url);

// The raw query of a URL reference ("" when it has none); fails when the URL
// does not parse.
Result<std::string> RawQueryOf(std::string_view url);

}  // namespace tools::remote
