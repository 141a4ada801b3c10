#pragma once
// The network end of the outbound transport chain, on libcurl. Each request
// runs on the caller's thread: the head is awaited inside RoundTrip and the
// body is pulled from the network only as the caller reads it, so a download
// is never held whole in memory. Kept-alive connections are reused from a pool
// of idle connections. The request context cancels a request at once, also
// while its body is being read.

#include <chrono>
#include <cstddef>

#include "tools/remote/http.hpp"
#include "tools/remote/proxy.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::remote {

struct NetworkOptions {
  // Idle kept-alive connections kept for reuse, per host and in all.
  std::size_t MaxIdleConnsPerHost = 100;
  std::size_t MaxIdleConns = 100;
  // An idle connection is closed after this long.
  std::chrono::seconds IdleConnTimeout{90};
  // Limit for establishing a connection (TCP and TLS handshake).
  std::chrono::seconds ConnectTimeout{30};
  // Wait for an interim "100 Continue" answer when a request asks for one.
  std::chrono::milliseconds ExpectContinueTimeout{1000};
  // Where requests go through a proxy; see ProxySelector.
  ProxyConfig Proxy;
};

// A network transport with its own connection pool. Thread-safe: requests from
// many threads share the pool, and no connection serves two requests at once.
// No cookies are kept or sent and a request has no overall time limit; only its
// context ends it. Redirects (301, 302, 303, 307, 308) of GET and HEAD requests
// are followed, at most 10, http and https only, each hop with the proxy its
// own host calls for; the credential headers ("Authentication",
// "Authorization", "Cookie", "Cookie2", "Proxy-Authorization") and a Host
// override are dropped when a redirect leads to another scheme, host or port.
// TLS certificates are verified.
//
// Failures are URLError values (`Get "url": cause`); a request whose context
// ended fails with the context's error as the cause (tools::Is finds
// ErrCanceled or ErrDeadlineExceeded), one whose body stream failed with that
// stream's error. The body stream of the answer is not thread-safe.
//
// Idle connections are timed and closed on time, which must outlive the
// transport and every copy of it.
RoundTripper NewNetworkTransport(const NetworkOptions& options, TimeSource& time);

// Initialises libcurl for the process; called by NewNetworkTransport, safe to
// call any number of times from any thread.
void InitNetwork();

}  // namespace tools::remote
