#pragma once
// GET /api/v1/metrics: the process's CPU and memory load in percent.

#include <memory>

#include "internal/services/metrics-service/service.hpp"
#include "internal/helpers/rest-service/rest_service.hpp"
#include "tools/json/fields.hpp"
#include "tools/web/router.hpp"

namespace api::http::metrics {

struct ResponseMetrics {
  double CPU = 0;
  double Memory = 0;
  static constexpr auto kFields = std::make_tuple(tools::json::Field("cpu", &ResponseMetrics::CPU),
                                                  tools::json::Field("memory", &ResponseMetrics::Memory));
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void GetMetrics(tools::web::Ctx& c) = 0;
};

// Throws std::invalid_argument("is nil!") when a dependency is missing.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<internal::services::metrics_service::Service> service,
                                    std::shared_ptr<const internal::rest_service::Service> rest_service);

}  // namespace api::http::metrics
