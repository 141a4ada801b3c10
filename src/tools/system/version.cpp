/*
 * Keeps one process-wide string behind a mutex and hands out copies of it.
 */
#include "tools/system/version.hpp"

#include <mutex>

namespace tools {
namespace {
std::mutex mu;
std::string& Stored() {
  static std::string v;
  return v;
}
}  // namespace

void SetProgramVersion(std::string version) {
  std::lock_guard lk(mu);
  Stored() = std::move(version);
}

std::string ProgramVersion() {
  std::lock_guard lk(mu);
  return Stored();
}

std::string ProgramVersionOrDefault() {
  // Takes no lock here: ProgramVersion locks mu, which is not recursive.
  std::string v = ProgramVersion();
  return v.empty() ? "1.0.0" : v;
}

}  // namespace tools
