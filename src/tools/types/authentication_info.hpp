#pragma once
// The authenticated user of a request, looked for in request contexts under
// kAuthenticationInfoKey (nothing in this program puts it there).

#include <cstdint>
#include <string>

namespace tools::types {

inline constexpr const char* kAuthenticationInfoKey = "authenticationInfo";

struct AuthenticationInfo {
  std::uint64_t Id = 0;
  std::string Username;
  bool Shared = false;
};

}  // namespace tools::types
