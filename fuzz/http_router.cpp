// The router on in-memory requests: targets as a client may send them (the
// server hands the router the percent-decoded path), against a route table of
// static, ":param" and "*rest" patterns. Properties: no CR, LF or NUL in any
// answer header; a ":param" never spans a "/"; a trailing-slash redirect stays
// on this host (its Location is a path, never "//host").

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "tools/text/percent.hpp"
#include "tools/web/router.hpp"
#include "tools/web/testing.hpp"

namespace web = tools::web;

namespace {

std::shared_ptr<web::Router> MakeRouter() {
  auto r = std::make_shared<web::Router>();
  r->Use([](web::Ctx& c) { c.Next(); });
  auto answer = [](web::Ctx& c) {
    for (const auto& [name, value] : c.AllParams()) {
      if (name != "rest") fuzz::Check(value.find('/') == std::string::npos, "a parameter is one segment");
      if (name == "rest") fuzz::Check(!value.empty() && value[0] == '/', "the rest starts with '/'");
    }
    c.String(200, "ok");
  };
  r->GET("/api/health-check", {answer});
  r->GET("/swagger/*rest", {answer});
  auto v1 = r->Group("/api/v1");
  v1.GET("/info", {answer});
  v1.POST("/load-data", {answer});
  v1.POST("/archive/:id/:page_name/export", {answer});
  v1.POST("/archive/:id/download", {answer});
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = MakeRouter();
  // The first byte picks the method, the rest is the request target.
  if (size == 0) return 0;
  static const char* kMethods[] = {"GET", "POST", "PUT", "HEAD", "get"};
  const std::string method = kMethods[data[0] % std::size(kMethods)];
  const std::string target(reinterpret_cast<const char*>(data) + 1, size - 1);
  // What an HTTP/1.1 request line can carry: no control characters or blanks;
  // and the origin form (a path), the only one the server routes.
  if (target.empty() || target[0] != '/') return 0;
  for (unsigned char ch : target)
    if (ch <= 0x20 || ch == 0x7F) return 0;

  web::TestRequest r(method, target);
  const auto q = target.find('?');
  r.req.path = tools::LenientPercentDecode(std::string_view(target).substr(0, q));
  web::RecordingWriter w;
  router->ServeHTTP(r.req, w, tools::Context::Background());

  for (const auto& [k, v] : w.Header().All())
    fuzz::Check(fuzz::HeaderSafe(k) && fuzz::HeaderSafe(v), "no CR, LF or NUL in a header");
  if (auto loc = w.Header().Get("Location")) {
    fuzz::Check(!loc->empty() && (*loc)[0] == '/', "a redirect goes to a path");
    fuzz::Check(loc->size() < 2 || ((*loc)[1] != '/' && (*loc)[1] != '\\'), "a redirect stays on this host");
  }
  fuzz::Check(w.Status() >= 200 && w.Status() <= 599, "a final status");
  return 0;
}
