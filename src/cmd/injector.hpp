#pragma once
// The wiring of the service: one provider per component, registered with the
// dependency container and built lazily on first demand. (The container sits in
// cmd rather than under internal because it names the HTTP front's types, and
// includes only point from cmd towards api and internal.)

#include <chrono>
#include <cstdlib>
#include <memory>

#include "config/config.hpp"
#include "tools/di/container.hpp"
#include "tools/logging/logger.hpp"
#include "tools/rabbitmq/connection.hpp"

namespace cmd {

// The broker dial: the client's defaults (10 s heartbeat), and a connect
// limit that keeps a dial to a silent host well inside the termination limit.
inline constexpr tools::rabbitmq::amqp::DialOptions kBrokerDial{std::chrono::seconds(10), std::chrono::seconds(10),
                                                                std::chrono::seconds(10)};

// The broker connection from the rabbit_mq settings: dials once (an error ends
// the demand for it: "di - provideRabbit Dial failed: ...") and then watches
// and redials with `logger` (the system logger, by address).
tools::Result<std::shared_ptr<tools::rabbitmq::Connection>> provideRabbit(const config::RabbitMQConfig& cfg,
                                                                          tools::ContextLogger* logger);

// Registers a provider; a second provider for the same type ends the process:
// one line with a date-and-time prefix on standard error, exit status 1.
template <class T>
void MustProvide(tools::di::Container& c, tools::di::Container::Provider<T> p) {
  if (auto err = c.Provide<T>(std::move(p))) {
    tools::DefaultLogger().LogWithCtx(tools::Context(), tools::Level::kFatal, err.What());
    std::_Exit(1);  // at once: no exit handlers, no threads joined
  }
}

// Registers every provider; builds nothing.
std::unique_ptr<tools::di::Container> MakeInjector(const config::ServiceConfig& cfg);

}  // namespace cmd
