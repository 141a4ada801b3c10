/*
 * Keeps one entry per name in a map, with each operation holding the mutex throughout. Identifiers
 * come from a counter that only grows, so a number isn't reused after its module is gone.
 */
#include "platform-standin/registry.hpp"

#include <utility>

namespace platform_standin {

std::uint64_t Registry::Register(ModuleInfo info) {
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lk(mu_);
  Module m{++last_id_, std::move(info), now, now};
  const std::uint64_t id = m.id;
  // The identifier and name are copied out first, because m is moved into the map below.
  std::string name = m.info.name;
  by_name_.insert_or_assign(std::move(name), std::move(m));
  return id;
}

bool Registry::Heartbeat(std::string_view name) {
  std::lock_guard lk(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return false;
  it->second.last_seen = std::chrono::system_clock::now();
  return true;
}

bool Registry::Deregister(std::uint64_t id) {
  std::lock_guard lk(mu_);
  // The map is keyed by name, so finding an identifier takes a scan.
  for (auto it = by_name_.begin(); it != by_name_.end(); ++it) {
    if (it->second.id == id) {
      by_name_.erase(it);
      return true;
    }
  }
  return false;
}

std::optional<Module> Registry::Find(std::string_view name) const {
  std::lock_guard lk(mu_);
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform_standin
