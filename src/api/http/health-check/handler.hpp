#pragma once
// GET /api/health-check: says the service is up and which version it runs.

#include <atomic>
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

// Whether the service is draining before it stops: balancers are then told to
// send no more, while the requests that still come are served. Thread-safe.
class Drain {
 public:
  void Begin() { draining_.store(true, std::memory_order_relaxed); }
  bool Draining() const { return draining_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> draining_{false};
};

class Handler final : public Interface {
 public:
  explicit Handler(std::shared_ptr<const Drain> drain) : drain_(std::move(drain)) {}
  // 200 {"version": program version or "1.0.0", "success": 1}; checks nothing
  // else. While the service drains: 503 {"version": ..., "success": 0}.
  void Check(tools::web::Ctx& c) override;

 private:
  std::shared_ptr<const Drain> drain_;
};

// drain: null for a service that never drains.
std::shared_ptr<Interface> NewHandler(std::shared_ptr<const Drain> drain = nullptr);

}  // namespace api::http::health_check
