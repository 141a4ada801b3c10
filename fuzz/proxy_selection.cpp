// Proxy selection with NO_PROXY: never a proxy for loopback, for "*" or for a
// host that NO_PROXY names; otherwise the scheme's proxy or none, the same on
// every call; a chosen proxy is a URL without CR, LF or NUL.

#include <fuzzer/FuzzedDataProvider.h>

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
  FuzzedDataProvider in(data, size);
  ProxyConfig cfg;
  cfg.HTTPProxy = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : "proxy.local:3128";
  cfg.HTTPSProxy = in.ConsumeBool() ? in.ConsumeRandomLengthString(40) : "https://sproxy:8443";
  cfg.NoProxy = in.ConsumeRandomLengthString(200);
  static const char* kSchemes[] = {"http", "https", "ftp", ""};
  const std::string scheme = kSchemes[in.ConsumeIntegralInRange<int>(0, 3)];
  const std::string port = in.ConsumeBool() ? "" : in.ConsumeRandomLengthString(6);
  const std::string host = in.ConsumeRemainingBytesAsString();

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
