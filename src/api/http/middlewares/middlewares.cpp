/*
 * Supplies the request log and the recovery answer that the router installs as global middleware.
 * SystemLog hands formatter to the shared log middleware, and Recovery is the callback of the
 * shared recovery middleware.
 */
#include "api/http/middlewares/middlewares.hpp"

#include "tools/text/format.hpp"

namespace api::http::middlewares {

std::string formatter(const tools::middleware::LogParams& p) {
  std::string line = tools::Sprintf("incoming request | StatusCode=%d | Method=%s | Path=%s", p.StatusCode, p.Method, p.Path);
  if (!p.ErrorMessage.empty()) line += tools::Sprintf(" | Error=%s", p.ErrorMessage);
  if (!p.ResponseBody.empty()) line += tools::Sprintf(" | ResponseBody=%s", p.ResponseBody);
  return line;
}

tools::web::HandlerFunc SystemLog(tools::ContextLogger& logger, bool with_response) {
  return tools::middleware::LogMiddleware({
      .Logger = &logger,
      .Formatter = formatter,
      .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2", "/swagger"},
      .WithResponse = with_response,
      .SkipPrefixes = {"/swagger/"},
  });
}

// The panic text is left unnamed and unused, so the client sees only the fixed message.
void Recovery(tools::web::Ctx& c, const std::string&) {
  c.JSON(500, "{\"Message\":\"internal server error\"}");
  c.Abort();
}

}  // namespace api::http::middlewares
