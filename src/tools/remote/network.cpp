/*
 * Builds the transport that sends requests over the network with libcurl. For each request a loop
 * parses the URL, picks a proxy, acquires from the pool under a key for that route and runs a
 * Transfer until the answer's head is in. A redirect starts the loop again with a changed copy of
 * the request; otherwise the Transfer moves into the response body, through which the caller reads
 * the rest. All requests of one transport share the pool and the proxy choice.
 */
#include "tools/remote/network.hpp"

#include <curl/curl.h>

#include <mutex>

#include "tools/remote/network_pool.hpp"
#include "tools/remote/network_transfer.hpp"
#include "tools/remote/urls.hpp"

namespace tools::remote {
namespace {

using detail::Pool;
using detail::Shared;
using detail::Transfer;

// Redirects followed for one request.
constexpr int kMaxRedirects = 10;
// Credentials of the caller: they go only to the origin they were meant for.
constexpr std::string_view kCredentialHeaders[] = {"Authentication", "Authorization", "Cookie", "Cookie2",
                                                    "Proxy-Authorization"};

class NetworkBody final : public ReadCloser {
 public:
  explicit NetworkBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override { return t_->Read(buf, n); }
  Error Close() override {
    t_->Close();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

void InitNetwork() {
  // libcurl needs its global setup before other use, and several transports may be built at once,
  // so the flag lets exactly one call do it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

RoundTripper NewNetworkTransport(const NetworkOptions& options, TimeSource& time) {
  InitNetwork();
  auto shared = std::make_shared<Shared>(
      Shared{options, ProxySelector(options.Proxy),
             std::make_shared<Pool>(options.MaxIdleConnsPerHost, options.MaxIdleConns, options.IdleConnTimeout, time)});
  return RoundTripper([shared](HTTPRequest& req) -> Result<HTTPResponse> {
    // Only GET and HEAD follow redirects; `hop` is the request of the current
    // hop once the first redirect was taken.
    const bool follow = (req.method == "GET" || req.method == "HEAD") && req.body_stream == nullptr;
    std::optional<HTTPRequest> hop;
    for (int redirects = 0;; ++redirects) {
      // Errors made by fail name the URL of the current hop, which after a redirect is not the one
      // the caller asked for.
      HTTPRequest& cur = hop ? *hop : req;
      auto fail = [&](Error cause) { return Fail(Error::Make<URLError>(MethodOp(cur.method), cur.url, cause)); };
      auto parts = ParseURL(cur.url);
      if (!parts) return fail(parts.error());
      if (parts->scheme != "http" && parts->scheme != "https")
        return fail(Error::New("unsupported protocol scheme \"" + parts->scheme + "\""));
      const std::string port = !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "80";
      const auto proxy = shared->proxies.ProxyFor(parts->scheme, parts->host, parts->port);
      const std::string key = parts->scheme + "://" + parts->host + ":" + port + "|" + proxy.value_or("");

      auto transfer = std::make_unique<Transfer>(shared, shared->pool->Acquire(key));
      if (Error err = transfer->Start(cur, proxy)) return fail(err);
      if (Error err = transfer->WaitHead()) return fail(err);
      const int code = transfer->StatusCode();
      const auto location = transfer->Header().Get("Location");
      if (follow && location && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
        // The counter starts at 0, so ten redirects are followed and an eleventh one, answered to
        // the eleventh request, fails.
        if (redirects == kMaxRedirects) return fail(Error::New("stopped after 10 redirects"));
        auto next = ResolveURL(cur.url, *location);
        if (!next) return fail(next.error());
        auto next_parts = ParseURL(*next);
        if (!next_parts) return fail(next_parts.error());
        // Copied first because cur may refer to the request in hop, which is overwritten below.
        // The caller's req stays unchanged.
        HTTPRequest n = cur;
        n.url = std::move(*next);
        const std::string next_port =
            !next_parts->port.empty() ? next_parts->port : next_parts->scheme == "https" ? "443" : "80";
        if (next_parts->scheme != parts->scheme || next_parts->host != parts->host || next_port != port) {
          for (std::string_view name : kCredentialHeaders) n.header.Del(name);
          n.host.clear();
        }
        transfer.reset();  // the unread body costs the connection; redirects are rare
        hop = std::move(n);
        continue;
      }
      HTTPResponse resp;
      resp.status_code = code;
      resp.status = transfer->Status();
      // The header is taken out while transfer is still owned here; two lines on it belongs to the
      // body.
      resp.header = std::move(transfer->Header());
      resp.content_length = transfer->ContentLength();
      resp.body = std::make_unique<NetworkBody>(std::move(transfer));
      return resp;
    }
  });
}

}  // namespace tools::remote
