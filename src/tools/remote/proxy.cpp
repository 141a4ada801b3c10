/*
 * Decides whether a request goes through a proxy, and through which one. The environment is read
 * into a plain config; the selector's constructor then normalizes the proxy values and turns the
 * exception list into matchers, so a lookup does no list parsing. A lookup picks the proxy by URL
 * scheme, fills in the default port and walks the matchers, where the first hit means a direct
 * connection. Hosts and exceptions are lower-cased and trimmed alike, and addresses are compared
 * as bytes, not as text.
 */
#include "tools/remote/proxy.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstdlib>

namespace tools::remote {
namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The address bytes of an IP literal, IPv4 as 4 bytes.
std::optional<std::vector<unsigned char>> ParseIp(std::string_view text) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto v6 = addr.to_v6();
  if (v6.is_v4_mapped()) {
    auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  }
  auto b = v6.to_bytes();
  return std::vector<unsigned char>(b.begin(), b.end());
}

bool IsLoopback(const std::vector<unsigned char>& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  for (std::size_t i = 0; i + 1 < ip.size(); ++i)
    if (ip[i] != 0) return false;
  return ip.back() == 1;
}

bool PrefixEqual(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int bits) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" split; nullopt when there is no port part.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return std::pair{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  // More than one colon without brackets means a bare IPv6 address such as 2001:db8::1, which must
  // not lose its last group as a port.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::optional<std::string> ParseProxy(std::string_view value) {
  value = Trim(value);
  if (value.empty()) return std::nullopt;
  std::string candidate(value);
  const auto scheme_end = candidate.find("://");
  const std::string scheme = scheme_end == std::string::npos ? "" : Lower(candidate.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h")
    candidate = "http://" + candidate;
  auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed || parsed->host().empty()) return std::nullopt;
  return candidate;
}

std::string_view DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

}  // namespace

ProxyConfig ProxyConfigFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) -> std::string {
    const char* v = getenv ? getenv(name) : std::getenv(name);
    // Unset and empty variables both become "", which lets an empty lower-case variable fall
    // through to the upper-case one.
    return v ? std::string(v) : std::string();
  };
  auto any = [&](const char* lower, const char* upper) {
    std::string v = get(lower);
    return v.empty() ? get(upper) : v;
  };
  return ProxyConfig{any("http_proxy", "HTTP_PROXY"), any("https_proxy", "HTTPS_PROXY"),
                     any("no_proxy", "NO_PROXY")};
}

ProxySelector::ProxySelector(const ProxyConfig& config)
    : http_proxy_(ParseProxy(config.HTTPProxy)), https_proxy_(ParseProxy(config.HTTPSProxy)) {
  std::string_view list = config.NoProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string entry = Lower(Trim(list.substr(0, comma)));
    // Without a comma the rest of the list is consumed, which ends the loop.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    // A "*" anywhere in the list makes the other entries pointless, so the matchers gathered so
    // far are dropped and parsing stops.
    if (entry == "*") {
      bypass_all_ = true;
      matchers_.clear();
      return;
    }
    // Ranges are handled before the port split, and a malformed one is dropped here instead of
    // being taken for a host name.
    if (const auto slash = entry.find('/'); slash != std::string::npos) {
      auto ip = ParseIp(entry.substr(0, slash));
      const std::string bits = entry.substr(slash + 1);
      if (ip && !bits.empty() && bits.find_first_not_of("0123456789") == std::string::npos) {
        const int prefix = std::atoi(bits.c_str());
        // A prefix longer than the address is malformed: ignored.
        if (prefix <= static_cast<int>(ip->size()) * 8) {
          matchers_.push_back(Matcher{Matcher::kCidr, *ip, prefix, {}, false, {}});
        }
      }
      continue;
    }
    std::string host = entry, port;
    if (auto hp = SplitHostPort(entry)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      port = hp->second;
    } else if (entry.front() == '[' && entry.back() == ']') {
      host = entry.substr(1, entry.size() - 2);
    }
    if (host.empty()) continue;  // "[]" names no host
    if (auto ip = ParseIp(host)) {
      matchers_.push_back(Matcher{Matcher::kIp, *ip, 0, {}, false, port});
      continue;
    }
    // "*.star.example" becomes ".star.example", the same form as an entry written with a leading
    // dot, so it covers sub-domains alone.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = false;
    // A plain name gets a leading dot plus the flag for the name itself. The dot keeps
    // "noskip.example" from matching "skip.example" as a mere suffix.
    if (host.front() != '.') {
      match_host = true;
      host.insert(host.begin(), '.');
    }
    matchers_.push_back(Matcher{Matcher::kDomain, {}, 0, host, match_host, port});
  }
}

// Returns false for a direct connection. The port must already be resolved, since a matcher with a
// port is compared with it as text.
bool ProxySelector::UseProxy(std::string_view host_in, std::string_view port) const {
  const std::string host = Lower(Trim(host_in));
  if (host.empty()) return true;
  if (host == "localhost") return false;
  const auto ip = ParseIp(host);
  if (ip && IsLoopback(*ip)) return false;
  if (bypass_all_) return false;
  for (const auto& m : matchers_) {
    const bool port_ok = m.port.empty() || m.port == port;
    switch (m.kind) {
      case Matcher::kIp:
        if (ip && *ip == m.ip && port_ok) return false;
        break;
      case Matcher::kCidr:
        if (ip && PrefixEqual(*ip, m.ip, m.prefix)) return false;
        break;
      case Matcher::kDomain:
        // substr(1) drops the stored dot to compare with the bare name.
        if ((host.ends_with(m.host) || (m.match_host && host == std::string_view(m.host).substr(1))) &&
            port_ok)
          return false;
        break;
    }
  }
  return true;
}

std::optional<std::string> ProxySelector::ProxyFor(std::string_view scheme, std::string_view host,
                                                   std::string_view port) const {
  const std::optional<std::string>* proxy = nullptr;
  if (scheme == "https")
    proxy = &https_proxy_;
  else if (scheme == "http")
    proxy = &http_proxy_;
  // Null stands for a scheme other than lower-case "http" or "https"; an empty optional means no
  // usable proxy was configured for it.
  if (!proxy || !*proxy) return std::nullopt;
  // Filling in the default port lets an exception such as "example.com:443" match an https URL
  // that names no port.
  if (!UseProxy(host, port.empty() ? DefaultPort(scheme) : port)) return std::nullopt;
  return **proxy;
}

}  // namespace tools::remote
