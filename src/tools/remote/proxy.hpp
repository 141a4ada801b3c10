#pragma once
// Proxy selection from the process environment, as the platform's services do
// it: HTTP_PROXY/http_proxy for http URLs, HTTPS_PROXY/https_proxy for https
// URLs, NO_PROXY/no_proxy for the exceptions; where both spellings of a
// variable are set, the lower-case one wins. Requests to "localhost" and to
// loopback addresses never use a proxy. No I/O besides reading the variables.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tools::remote {

struct ProxyConfig {
  std::string HTTPProxy;
  std::string HTTPSProxy;
  // Comma-separated exceptions: "*", host names ("example.com" also matches
  // its sub-domains; ".example.com" and "*.example.com" only the sub-domains),
  // IP addresses, CIDR ranges, each optionally with ":port".
  std::string NoProxy;
};

// Reads the configuration through getenv (the process environment by default).
ProxyConfig ProxyConfigFromEnvironment(
    const std::function<const char*(const char*)>& getenv = nullptr);

// The proxy decision for one URL. Immutable and thread-safe once built.
class ProxySelector {
 public:
  explicit ProxySelector(const ProxyConfig& config);

  // The proxy URL to use for a request to scheme://host:port (host without
  // brackets; port "" for the scheme's default), or nullopt to go direct. A
  // proxy value without a scheme is taken as "http://" plus the value; a value
  // that is not a URL is ignored.
  std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                      std::string_view port) const;

 private:
  struct Matcher {
    enum Kind { kIp, kCidr, kDomain } kind;
    std::vector<unsigned char> ip;  // 4 or 16 bytes (kIp, kCidr)
    int prefix = 0;                 // kCidr
    std::string host;               // kDomain: ".example.com"
    bool match_host = false;        // kDomain: also "example.com" itself
    std::string port;               // "" matches any port
  };
  bool UseProxy(std::string_view host, std::string_view port) const;

  std::optional<std::string> http_proxy_;
  std::optional<std::string> https_proxy_;
  bool bypass_all_ = false;
  std::vector<Matcher> matchers_;
};

}  // namespace tools::remote
