#pragma once
// ServiceError: an error that knows how the HTTP layer must answer it. Found in
// any error chain with tools::As<ServiceError>; it counts as a root cause (its
// source error is kept for the answer's "error" member, not unwrapped).

#include <map>
#include <optional>
#include <string>

#include "tools/errors/error.hpp"

namespace tools::server_errors {

using ServiceErrorType = std::string;

inline constexpr const char* kBadRequest = "bad request";
inline constexpr const char* kValidationError = "validation error";
inline constexpr const char* kInternalServerError = "internal server error";
inline constexpr const char* kBadGateway = "bad gateway";
inline constexpr const char* kRequestEntityTooLarge = "request entity too large";

// One failed validation rule.
struct ValidationErrorField {
  std::string Namespace;  // the field path; never written
  std::string Key;        // the rule ("required", "gt")
  std::string Condition;  // the rule's parameter ("0" for gt=0)
};

class ServiceError final : public ErrorImpl {
 public:
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 0;
  Error SourceError;
  // Field path -> failed rule (validation failures only).
  std::optional<std::map<std::string, ValidationErrorField>> Errors;

  // "[type] - title: message, error: cause", or "[type] - title: message".
  std::string Text() const override;
};

Error NewServiceError(ServiceErrorType type, std::string title, std::string message, int http_code,
                      Error source = {});
// "bad request" / "Bad request" / message / 400.
Error BadRequest(std::string message, Error source = {});

}  // namespace tools::server_errors
