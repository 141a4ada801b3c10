#include "tools/remote/urls.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>

namespace tools::remote {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool PathSafe(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return Unreserved(c);
  }
}

void AppendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0f]);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string EscapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (PathSafe(c))
      out.push_back(static_cast<char>(c));
    else
      AppendEscaped(out, c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      AppendEscaped(out, c);
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  auto out = PercentDecode(s, plus_is_space);
  if (!out) return Fail(Error::New("invalid URL escape in " + std::string(s.substr(0, 64))));
  return std::move(*out);
}

Values ParseQuery(std::string_view raw_query) {
  Values values;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query.substr(0, raw_query.find('&'));
    raw_query.remove_prefix(std::min(raw_query.size(), pair.size() + 1));
    // A pair holding ";" is ambiguous between old and new separators: dropped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq), true);
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values[*key].push_back(*value);
  }
  return values;
}

std::string EncodeQuery(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t dotdots = 0;  // leading ".." kept in a relative path
  while (!path.empty()) {
    const auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

Result<URLParts> ParseURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Error::New("parse " + std::string(url) + ": " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  URLParts parts;
  parts.scheme = Lower(u.scheme());
  parts.host = Lower(u.host_address());
  parts.port = std::string(u.port());
  parts.path = u.path();
  parts.raw_query = std::string(u.encoded_query());
  return parts;
}

Result<std::string> WithPath(std::string_view base, std::string_view path,
                             std::optional<std::string> raw_query) {
  auto parsed = boost::urls::parse_uri_reference(base);
  if (!parsed) return Fail(Error::New("parse " + std::string(base) + ": " + parsed.error().message()));
  const boost::urls::url_view& u = *parsed;
  std::string out;
  if (u.has_scheme()) {
    out += u.scheme();
    out.push_back(':');
  }
  if (u.has_authority()) {
    out += "//";
    out += u.encoded_authority();
  }
  std::string escaped = EscapePath(path);
  if (u.has_authority() && !escaped.empty() && escaped.front() != '/') out.push_back('/');
  out += escaped;
  if (raw_query) {
    if (!raw_query->empty()) {
      out.push_back('?');
      out += *raw_query;
    }
  } else if (u.has_query() && !u.encoded_query().empty()) {
    out.push_back('?');
    out += u.encoded_query();
  }
  if (u.has_fragment()) {
    out.push_back('#');
    out += u.encoded_fragment();
  }
  return out;
}

Result<std::string> RawQueryOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Fail(Error::New("parse " + std::string(url) + ": " + parsed.error().message()));
  return std::string(parsed->encoded_query());
}

Result<std::string> ResolveURL(std::string_view base, std::string_view reference) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return Fail(Error::New("invalid URL \"" + std::string(base) + "\""));
  auto r = boost::urls::parse_uri_reference(reference);
  if (!r) return Fail(Error::New("invalid redirect location \"" + std::string(reference.substr(0, 256)) + "\""));
  boost::urls::url out;
  if (auto rv = boost::urls::resolve(*b, *r, out); !rv)
    return Fail(Error::New("invalid redirect location \"" + std::string(reference.substr(0, 256)) + "\""));
  return std::string(out.buffer());
}

std::string RedactedURL(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto start = scheme + 3;
  const auto end = std::min(url.find_first_of("/?#", start), url.size());
  const auto at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const auto colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace tools::remote
