/*
 * Answers the health check from the program version and an optional drain flag, which is read once
 * so that the status and the success field cannot disagree.
 */
#include "api/http/health-check/handler.hpp"

#include "tools/json/codec.hpp"
#include "tools/system/version.hpp"

namespace api::http::health_check {

void Handler::Check(tools::web::Ctx& c) {
  const bool draining = drain_ != nullptr && drain_->Draining();
  ResponseBody body{tools::ProgramVersionOrDefault(), draining ? 0 : 1};
  std::string out;
  (void)tools::json::Append(out, body);  // cannot fail: no doubles
  c.JSON(draining ? 503 : 200, out);
}

std::shared_ptr<Interface> NewHandler(std::shared_ptr<const Drain> drain) {
  return std::make_shared<Handler>(std::move(drain));
}

}  // namespace api::http::health_check
