#pragma once
// The wiring of the service: one provider per component, registered with the
// dependency container and built lazily on first demand. (The container sits in
// cmd rather than under internal because it names the HTTP front's types, and
// includes only point from cmd towards api and internal.)

#include <memory>

#include "config/config.hpp"
#include "tools/di/container.hpp"

namespace cmd {

// Registers every provider; builds nothing. A registration failure is a
// programming error (std::logic_error).
std::unique_ptr<tools::di::Container> MakeInjector(const config::ServiceConfig& cfg);

}  // namespace cmd
