#pragma once
// Registration of this service with the platform's discovery service: register
// (retrying until accepted and seen healthy), keep the registration alive with
// periodic heartbeats, register again when discovery has forgotten the
// service, and withdraw at shutdown.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"
#include "tools/remote/discovery-client/client.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::remote::discovery_service {

struct RegisterParams {
  std::string Address;  // base URL of the discovery service
  std::optional<discovery_client::RoleModel> RoleModel;
};

// Thread-safe: Register, Deregister and the heartbeat task may run on
// different threads.
class Interface {
 public:
  virtual ~Interface() = default;
  // Registers, retrying (delays of 1 s rising to 15 s) until discovery accepts
  // the registration and reports this service healthy, or ctx ends; then starts
  // the heartbeat task (first beat one period later) under a context derived
  // from ctx, and returns the identifier discovery gave. The error when ctx ends
  // is the backoff's, wrapped with "discovery_service service register
  // BackoffRetry failed" (or "discovery_service service register HealthCheck
  // failed: please, check back_url" when registered but never seen healthy);
  // it is also logged. A second successful Register replaces the running
  // heartbeat task.
  virtual Result<std::uint64_t> Register(const Context& ctx, const RegisterParams& params) = 0;
  // Withdraws the registration (logging a failure), stops the heartbeat task and
  // waits for it to end; returns the discovery client's result.
  virtual bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) = 0;
};

struct ServiceOptions {
  ContextLogger* logger;  // must outlive the service and its tasks
  // The heartbeat period and the registration's retry delays pass on it; must
  // outlive the service and its tasks. The requests themselves stay real.
  TimeSource* time = &RealTimeSource();
};
using ServiceOption = std::function<void(ServiceOptions&)>;

// Replaces the logger (the system logger, tools::logging::Global(), until then).
ServiceOption ServiceWithLogger(ContextLogger* logger);
// Replaces the time source (RealTimeSource() until then): tests pass a
// simulated one and move it by hand.
ServiceOption ServiceWithTime(TimeSource& time);

// heartbeat_interval: the heartbeat period (30 s in this service). Ticks that
// fall due while a heartbeat or re-registration is still running are not
// queued: at most one is delivered afterwards. A null client or logger throws
// std::invalid_argument("is nil!"). Destroying the service stops the heartbeat
// task and waits for it.
std::shared_ptr<Interface> NewService(std::shared_ptr<discovery_client::Interface> client,
                                      std::chrono::nanoseconds heartbeat_interval,
                                      std::initializer_list<ServiceOption> options = {});

}  // namespace tools::remote::discovery_service
