/*
 * Builds ServiceError values behind the shared Error handle and renders them as one line of text.
 */
#include "tools/server-errors/service_error.hpp"

namespace tools::server_errors {

std::string ServiceError::Text() const {
  std::string out = "[" + Type + "] - " + Title + ": " + Message;
  // Without a source the text ends at the message: BadRequest("x") gives "[bad request] - Bad
  // request: x".
  if (SourceError) out += ", error: " + SourceError.What();
  return out;
}

Error NewServiceError(ServiceErrorType type, std::string title, std::string message, int http_code, Error source) {
  auto e = std::make_shared<ServiceError>();
  e->Type = std::move(type);
  e->Title = std::move(title);
  e->Message = std::move(message);
  e->HttpCode = http_code;
  e->SourceError = std::move(source);
  return Error(std::move(e));
}

Error BadRequest(std::string message, Error source) {
  return NewServiceError(kBadRequest, "Bad request", std::move(message), 400, std::move(source));
}

}  // namespace tools::server_errors
