/*
 * Takes one reading of the load per request and answers it as JSON, or passes the failure to the
 * shared error answer.
 */
#include "api/http/metrics/handler.hpp"

#include <stdexcept>

#include "tools/json/codec.hpp"

namespace api::http::metrics {

namespace {

class handler final : public Handler {
 public:
  handler(std::shared_ptr<internal::services::metrics_service::Service> service,
          std::shared_ptr<const internal::rest_service::Service> rest_service)
      : service_(std::move(service)), restService_(std::move(rest_service)) {}

  void GetMetrics(tools::web::Ctx& c) override {
    auto stats = service_->DoStats(c.Context());
    if (!stats) {
      restService_->ResponseError(c, stats.error());
      return;
    }
    ResponseMetrics body{stats->Cpu, stats->Memory};
    std::string out;
    // Encoding can fail here because the fields are doubles, and JSON has no form for NaN or
    // infinity. The text is built in full before anything is sent, so an error can still be
    // answered properly.
    if (auto st = tools::json::Append(out, body); !st) {
      restService_->ResponseError(c, st.error());
      return;
    }
    c.JSON(200, out);
    c.Abort();
  }

 private:
  std::shared_ptr<internal::services::metrics_service::Service> service_;
  std::shared_ptr<const internal::rest_service::Service> restService_;
};

}  // namespace

std::shared_ptr<Handler> NewHandler(std::shared_ptr<internal::services::metrics_service::Service> service,
                                    std::shared_ptr<const internal::rest_service::Service> rest_service) {
  // Both are used without a check on each request, so a null is refused here.
  if (!service || !rest_service) throw std::invalid_argument("is nil!");
  return std::make_shared<handler>(std::move(service), std::move(rest_service));
}

}  // namespace api::http::metrics
