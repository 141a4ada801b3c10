#pragma once
// GET /api/health-check: says the service is up and which version it runs.

#include <memory>
#include <string>

#include "tools/json/fields.hpp"
#include "tools/web/router.hpp"

namespace api::http::health_check {

struct ResponseBody {
  std::string Version;
  std::int64_t Success = 0;
  static constexpr auto kFields = std::make_tuple(tools::json::Field("version", &ResponseBody::Version),
                                                  tools::json::Field("success", &ResponseBody::Success));
};

class Interface {
 public:
  virtual ~Interface() = default;
  virtual void Check(tools::web::Ctx& c) = 0;
};

class Handler final : public Interface {
 public:
  // 200 {"version": program version or "1.0.0", "success": 1}; checks nothing else.
  void Check(tools::web::Ctx& c) override;
};

std::shared_ptr<Interface> NewHandler();

}  // namespace api::http::health_check
