/*
 * Finds the authentication record in a context and returns it in place or as Base64; the second
 * form builds on the first, so both treat absence and a wrong type alike.
 */
#include "tools/authentication/authentication.hpp"

#include <stdexcept>

namespace tools::authentication {

const types::AuthenticationInfo* MustGetAuthenticatedInfo(const Context& ctx) {
  const std::any* v = ctx.Value(types::kAuthenticationInfoKey);
  if (!v || !v->has_value()) return nullptr;
  // Given a pointer, any_cast reports a type mismatch as null instead of throwing
  // std::bad_any_cast.
  const auto* info = std::any_cast<types::AuthenticationInfo>(v);
  if (!info)
    throw std::logic_error(std::string("tools authentication: the value under \"") +
                           types::kAuthenticationInfoKey + "\" is not an AuthenticationInfo");
  return info;
}

std::string MustGetAuthenticatedInfoAsBase64(const Context& ctx) {
  const auto* info = MustGetAuthenticatedInfo(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace tools::authentication
