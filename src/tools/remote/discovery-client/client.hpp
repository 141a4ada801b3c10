#pragma once
// Client of the platform's discovery service: registration, heartbeats,
// health checks and look-ups of other modules' base URLs.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/client.hpp"
#include "tools/remote/discovery-client/records.hpp"

namespace tools::remote::discovery_client {

// "service not registered": a heartbeat answered 400 or 404.
extern const Error ErrServiceNotRegistered;
// "heartbeat failed": a heartbeat answered with another status than 200, 400, 404.
extern const Error ErrHeartbeatFailed;
// "empty service name": Discovery was asked for an empty name.
extern const Error ErrEmptyServiceName;

// This module as it announces itself.
struct Config {
  std::string FrontURL;  // its user interface; may be empty
  std::string BackURL;   // base URL under which other modules reach it
  std::string Name;
  std::string DisplayName;
  ModuleType Type;
  std::string DiscoveryAddress;  // base URL of the discovery service
  std::string Version;
};

// Every operation sends its request with ctx (cancellation, trace context).
// Implementations are thread-safe.
class Interface {
 public:
  virtual ~Interface() = default;

  // POST <address>/api/module/v1/discovery with this module's Request.
  // (registered: status 200, identifier from a decoded 2xx answer, else 0);
  // (false, 0) on a transport failure or an answer that does not decode.
  virtual std::pair<bool, std::uint64_t> Register(const Context& ctx, const std::string& address,
                                                  const RoleModel* role_model) = 0;
  // DELETE <address>/api/module/v1/discovery/<id>. False only on a transport
  // failure; an unexpected status is logged and counts as done.
  virtual bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) = 0;
  // PUT /api/module/v1/discovery/<Name>. No error on 200; ErrServiceNotRegistered
  // on 400 and 404; ErrHeartbeatFailed on other statuses; the wrapped transport
  // failure otherwise.
  virtual Error Heartbeat(const Context& ctx) = 0;
  // GET /api/v1/discovery/<name>: true on status 200.
  virtual bool HealthCheck(const Context& ctx, const std::string& name) = 0;
  // HealthCheck of this module's own name.
  virtual bool HealthCheckMe(const Context& ctx) = 0;
  // GET /api/v1/discovery/<name>: the module's record on status 200.
  virtual Result<ResponseDiscovery> Discovery(const Context& ctx, const std::string& name) = 0;
  // GET /api/v1/discovery?<list parameters>.
  virtual Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx, const RequestList& list) = 0;
  // GET /metrics: the whole body.
  virtual Result<std::string> GetGeneralMetrics(const Context& ctx) = 0;
};

struct ClientOptions {
  ContextLogger* logger;  // must outlive the client
};
using ClientOption = std::function<void(ClientOptions&)>;

// Replaces the client's logger (remote::DefaultLogger until then).
ClientOption ClientWithLogger(ContextLogger* logger);

// A client sending through the shared HTTP client service. A null service or
// logger throws std::invalid_argument("is nil!"); a DiscoveryAddress that is
// not a URL throws std::invalid_argument with the address as message (a
// configuration error). Register and Deregister throw the same way for an
// address argument that is not a URL.
std::shared_ptr<Interface> NewClient(std::shared_ptr<HTTPClientService> http, Config config,
                                     std::initializer_list<ClientOption> options = {});

}  // namespace tools::remote::discovery_client
