#pragma once
// Handlers of the export API: a table streamed in the request body written out
// as an XML file, or as pages of a zip archive.

#include <memory>

#include "internal/plugin-use-case/interface.hpp"
#include "internal/tools/rest-service/rest_service.hpp"
#include "tools/logger.hpp"
#include "tools/web/router.hpp"

namespace api::http::export_api {

class Handler {
 public:
  Handler(std::shared_ptr<const internal::tools::rest_service::Service> rest_service,
          std::shared_ptr<internal::plugin_use_case::Interface> use_case, tools::ContextLogger& logger);

  void Export(tools::web::Ctx& c);
  void CreateArchive(tools::web::Ctx& c);
  void ExportToArchive(tools::web::Ctx& c);
  void DownloadArchive(tools::web::Ctx& c);

 private:
  std::shared_ptr<const internal::tools::rest_service::Service> restService;
  std::shared_ptr<internal::plugin_use_case::Interface> pluginUseCase;
  tools::ContextLogger& logger_;
};

// Throws std::invalid_argument("is nil!") when a dependency is missing.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::tools::rest_service::Service> rest_service,
                                    std::shared_ptr<internal::plugin_use_case::Interface> use_case,
                                    tools::ContextLogger& logger);

}  // namespace api::http::export_api
