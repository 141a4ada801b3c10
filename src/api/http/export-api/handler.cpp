#include "api/http/export-api/handler.hpp"

#include <stdexcept>

namespace api::http::export_api {

using tools::web::Ctx;

namespace {
// Until the use case offers exporting, every export route answers 501.
void NotOffered(Ctx& c) {
  c.Status(501);
  c.Writer().WriteHeaderNow();
}
}  // namespace

Handler::Handler(std::shared_ptr<const internal::tools::rest_service::Service> rest_service,
                 std::shared_ptr<internal::plugin_use_case::Interface> use_case, tools::ContextLogger& logger)
    : restService(std::move(rest_service)), pluginUseCase(std::move(use_case)), logger_(logger) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::tools::rest_service::Service> rest_service,
                                    std::shared_ptr<internal::plugin_use_case::Interface> use_case,
                                    tools::ContextLogger& logger) {
  if (!rest_service || !use_case) throw std::invalid_argument("is nil!");
  return std::make_shared<Handler>(std::move(rest_service), std::move(use_case), logger);
}

void Handler::Export(Ctx& c) { NotOffered(c); }
void Handler::CreateArchive(Ctx& c) { NotOffered(c); }
void Handler::ExportToArchive(Ctx& c) { NotOffered(c); }
void Handler::DownloadArchive(Ctx& c) { NotOffered(c); }

}  // namespace api::http::export_api
