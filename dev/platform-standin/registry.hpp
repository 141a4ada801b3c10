#pragma once
// The stand-in discovery register: the modules that announced themselves, by
// name, each with the identifier handed out at its registration. Pure in-memory
// logic, no I/O. All operations are thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/json/codec.hpp"
#include "platform-standin/common.hpp"

namespace platform_standin {

// What a module announces when it registers.
struct ModuleInfo {
  std::string name;
  std::string display_name;
  std::string type;
  std::string version;
  std::string front_url;
  std::string back_url;         // base URL under which other modules reach it
  tools::json::Any role_model;  // kept as sent; null when none
};

struct Module {
  std::uint64_t id = 0;
  ModuleInfo info;
  std::chrono::system_clock::time_point registered;
  std::chrono::system_clock::time_point last_seen;  // registration or last heartbeat
};

class Registry {
 public:
  // Registers info under info.name, replacing any module of that name, and
  // returns a new identifier: 1 for the first registration, then increasing.
  std::uint64_t Register(ModuleInfo info);
  // Marks the module of that name as alive; false when no such module is known.
  bool Heartbeat(std::string_view name);
  // Forgets the module registered with that identifier; false when none is.
  bool Deregister(std::uint64_t id);
  std::optional<Module> Find(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Module, std::less<>> by_name_;
  std::uint64_t last_id_ = 0;
};

}  // namespace platform_standin
