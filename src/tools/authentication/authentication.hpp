#pragma once
// The authenticated user of a request, as stored in its context under
// types::kAuthenticationInfoKey ("authenticationInfo").

#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::authentication {

// The record stored in ctx (as a types::AuthenticationInfo value), or null when
// there is none. Another type under the key is a programming error
// (std::logic_error). The pointer lives as long as ctx.
const types::AuthenticationInfo* MustGetAuthenticatedInfo(const Context& ctx);

// The stored record's Base64 form (AuthenticationInfo::ToBase64), or "" when
// ctx holds none. Another type under the key is a programming error
// (std::logic_error).
std::string MustGetAuthenticatedInfoAsBase64(const Context& ctx);

}  // namespace tools::authentication
