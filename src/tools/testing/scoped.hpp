#pragma once
// Test doubles for process-wide state: each sets a value for one scope and
// puts the old one back, so that a test leaves the process as it found it.
// Not thread-safe (the environment and the program version are global).

#include <cstdlib>
#include <optional>
#include <string>

#include "tools/system/version.hpp"

namespace tools::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sets the program version for one scope; Set changes it again within it.
class ScopedProgramVersion {
 public:
  explicit ScopedProgramVersion(std::string version) : old_(ProgramVersion()) { Set(std::move(version)); }
  ~ScopedProgramVersion() { SetProgramVersion(old_); }
  ScopedProgramVersion(const ScopedProgramVersion&) = delete;
  ScopedProgramVersion& operator=(const ScopedProgramVersion&) = delete;
  void Set(std::string version) { SetProgramVersion(std::move(version)); }

 private:
  std::string old_;
};

}  // namespace tools::testing
