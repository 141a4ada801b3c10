#pragma once
// The URLs of the storage client's operations. Reentrant; no I/O.

#include <optional>
#include <string>
#include <string_view>

#include "tools/errors/error.hpp"

namespace tools::remote::storage_client {

// Refuses a path argument holding a "." or ".." segment, also percent-encoded,
// which could make the storage service resolve it to another endpoint: a
// "bad request" ServiceError "invalid file path".
Error CheckPath(std::string_view path);

// The operation's URL: base with its path replaced by `path` (escaped); with
// zip, the base's query plus "zip" ("true" or "false"), keys in order. Fails
// when base does not parse.
Result<std::string> OperationURL(const std::string& base, const std::string& path, std::optional<bool> zip);

}  // namespace tools::remote::storage_client
