#pragma once
// DiscoveryWrapper: runs outbound calls to one named service with its base URL
// resolved through discovery, cached, and resolved again after a failed
// attempt that asks for a retry.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/discovery-client/client.hpp"

namespace tools::remote::discovery_client {

struct DiscoveryParams {
  // Limit of one resolution; zero means none.
  std::chrono::nanoseconds Timeout{0};
  // Logs failed attempts and resolutions; must outlive the wrapper.
  ContextLogger* logger = nullptr;
};

// Changes the parameters while the wrapper is being built.
using DiscoveryOption = std::function<void(DiscoveryParams&)>;
DiscoveryOption DiscoveryWithLogger(ContextLogger* logger);

// The outcome of one attempt: whether another attempt (after a fresh
// resolution) may help, and the attempt's error.
struct CallbackResult {
  bool Retry = false;
  Error Err;
};
// One attempt of an outbound call against the resolved base URL.
using CallbackFunc = std::function<CallbackResult(const Context& ctx, const std::string& base_url)>;

// Thread-safe: shared by all requests of its user. Only one task at a time
// resolves the URL; the others wait for its result.
class DiscoveryWrapper {
 public:
  DiscoveryWrapper(std::shared_ptr<Interface> discovery_client, std::string service_name,
                   std::initializer_list<DiscoveryOption> options = {});

  // Up to 3 attempts. A failed attempt is logged at error level; when it asks
  // for a retry the URL is resolved again first. Success as soon as an attempt
  // succeeds. Errors: a resolution that ended with ctx, wrapped with
  // "tools discovery_client DiscoveryWrapper Do getURL failed" or "... Do
  // restoreURL failed" (it holds the "bad gateway" ServiceError, 502); the last
  // attempt's error wrapped with "tools discovery_client DiscoveryWrapper Do
  // failed: attempts ended".
  Error Do(const Context& ctx, const CallbackFunc& callback);

 private:
  Result<std::string> getURL(const Context& ctx);
  // Resolves the URL through discovery, retrying with a backoff until it
  // succeeds or ctx ends; a no-op when another task is resolving.
  Error restoreURL(const Context& ctx);

  const std::shared_ptr<Interface> discoveryClient;
  const std::string serviceName;
  std::string cachedBaseUrl;  // guarded by urlRM
  DiscoveryParams params;
  std::atomic<bool> isRestoreInProgress{false};
  std::shared_mutex urlRM;
  // Callers that find a restore in progress wait here for its end.
  std::mutex restoreMu;
  std::condition_variable restoreDone;
};

std::unique_ptr<DiscoveryWrapper> NewDiscoveryWrapper(std::shared_ptr<Interface> discovery_client,
                                                      std::string service_name,
                                                      std::initializer_list<DiscoveryOption> options = {});

}  // namespace tools::remote::discovery_client
