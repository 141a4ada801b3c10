#pragma once
// The authenticated user of a request, looked for in request contexts under
// kAuthenticationInfoKey (nothing in this program puts it there).

#include <cstdint>
#include <string>
#include <tuple>

#include "tools/json/fields.hpp"

namespace tools::types {

inline constexpr const char* kAuthenticationInfoKey = "authenticationInfo";

struct AuthenticationInfo {
  std::uint64_t Id = 0;
  std::string Username;
  bool Shared = false;

  static constexpr auto kFields =
      std::make_tuple(json::Field("id", &AuthenticationInfo::Id),
                      json::Field("username", &AuthenticationInfo::Username),
                      json::Field("shared", &AuthenticationInfo::Shared));
  bool operator==(const AuthenticationInfo&) const = default;

  // The record as compact JSON ({"id":0,"username":"","shared":false}) in
  // standard Base64 with padding, as sent in the "Authentication" header.
  // Defined in tools_types.
  std::string ToBase64() const;
};

}  // namespace tools::types
