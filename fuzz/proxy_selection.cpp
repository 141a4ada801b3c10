// Proxy selection with NO_PROXY: never a proxy for loopback, for "*" or for a
// host that NO_PROXY names; otherwise the scheme's proxy or none, the same on
// every call; a chosen proxy is a URL without CR, LF or NUL.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "tools/remote/proxy.hpp"

using tools::remote::ProxyConfig;
using tools::remote::ProxySelector;

namespace {

bool PlainHostName(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.back() == '.') return false;
  bool letter = false;
  for (char c : h) {
    if ((c >= 'a' && c <= 'z')) {
      letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return false;
    }
  }
  return letter && h.find("..") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the scheme; then NO_PROXY, host, port, and the two
  // proxies (fixed ones where absent), separated by \x1f.
  if (size == 0) return 0;
  static const char* kSchemes[] = {"http", "https", "ftp", ""};
  const std::string scheme = kSchemes[data[0] % std::size(kSchemes)];
  auto f = fuzz::Fields(data + 1, size - 1, 5);
  ProxyConfig cfg;
  cfg.NoProxy = f[0];
  const std::string host = f[1];
  const std::string port = f[2];
  cfg.HTTPProxy = f[3].empty() ? "proxy.local:3128" : f[3];
  cfg.HTTPSProxy = f[4].empty() ? "https://sproxy:8443" : f[4];

  const ProxySelector sel(cfg);
  const auto got = sel.ProxyFor(scheme, host, port);
  fuzz::Check(got == sel.ProxyFor(scheme, host, port), "the same answer on every call");
  if (got) {
    fuzz::Check(scheme == "http" || scheme == "https", "a proxy only for http and https");
    fuzz::Check(fuzz::HeaderSafe(*got), "the proxy URL holds no CR, LF or NUL");
    fuzz::Check(host != "localhost" && host != "127.0.0.1" && host != "::1", "never a proxy for loopback");
  }
  if (PlainHostName(host)) {
    ProxyConfig named = cfg;
    named.NoProxy += "," + host;
    fuzz::Check(!ProxySelector(named).ProxyFor(scheme, host, port), "no proxy for a host NO_PROXY names");
    named.NoProxy = "*";
    fuzz::Check(!ProxySelector(named).ProxyFor(scheme, host, port), "no proxy with NO_PROXY=*");
  }
  return 0;
}
