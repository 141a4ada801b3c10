#include "api/http/health-check/handler.hpp"

#include "tools/json/codec.hpp"
#include "tools/version.hpp"

namespace api::http::health_check {

void Handler::Check(tools::web::Ctx& c) {
  ResponseBody body{tools::ProgramVersionOrDefault(), 1};
  std::string out;
  (void)tools::json::Append(out, body);  // cannot fail: no doubles
  c.JSON(200, out);
}

std::shared_ptr<Interface> NewHandler() { return std::make_shared<Handler>(); }

}  // namespace api::http::health_check
