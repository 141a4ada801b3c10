#pragma once
// Handlers of the plugin API: self-description, connection check, column
// discovery, the streamed row load, and the optional operations (501 unless the
// use case offers their capability).

#include <memory>
#include <string>

#include "internal/helpers/rest-service/rest_service.hpp"
#include "internal/plugin-use-case/interface.hpp"
#include "tools/logging/logger.hpp"
#include "tools/web/router.hpp"

namespace api::http::plugin_api {

class Handler {
 public:
  Handler(std::shared_ptr<const internal::rest_service::Service> rest_service,
          std::shared_ptr<internal::plugin_use_case::Interface> use_case, tools::ContextLogger& logger);

  void Info(tools::web::Ctx& c);
  void CheckConnection(tools::web::Ctx& c);
  void GetColumns(tools::web::Ctx& c);
  // Binds the load request (an error answer before any stream header), then
  // commits 200 with the streaming headers.
  void LoadDataMiddleware(tools::web::Ctx& c);
  // Streams the chunks back to back, each flushed as it is written. A stream
  // whose head went out always ends with a chunk while the client is there:
  // the complete one, or one whose "error" says why the load ended
  // (kShuttingDown when the request was cancelled by the service's stop).
  void LoadData(tools::web::Ctx& c);

  // The last chunk's error of a load cut by the service's stop.
  static constexpr const char* kShuttingDown = "service is shutting down";

  void DatasetList(tools::web::Ctx& c);
  void DatasetTable(tools::web::Ctx& c);
  void GetRows(tools::web::Ctx& c);
  void GetDsn(tools::web::Ctx& c);
  void Aggregate(tools::web::Ctx& c);
  void CountAggregate(tools::web::Ctx& c);
  void TableList(tools::web::Ctx& c);
  void AggregateFuncsImplemented(tools::web::Ctx& c);

 private:
  template <class Cap, class Req, class Call>
  void Optional(tools::web::Ctx& c, Call call);
  // One step of the stream; true when the stream is over.
  bool Step(tools::web::Ctx& c, internal::plugin_use_case::LoadStreams& streams, std::string& buf);
  // The text of the last chunk of a load that ended with `failure`.
  static std::string EndedError(const tools::Context& ctx, const tools::Error& failure);
  void WriteLastChunk(tools::web::Ctx& c, std::string error, std::string& buf);

  std::shared_ptr<const internal::rest_service::Service> restService;
  std::shared_ptr<internal::plugin_use_case::Interface> pluginUseCase;
  tools::ContextLogger& logger_;
};

// Throws std::invalid_argument("is nil!") when a dependency is missing. logger
// must outlive the handler.
std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                                    std::shared_ptr<internal::plugin_use_case::Interface> use_case,
                                    tools::ContextLogger& logger);

// Encodes chunk into buf (cleared first) and writes it to w.
tools::Error writeChunk(tools::web::ResponseWriter& w, tools::remote::plugin_client::DataChunk& chunk, std::string& buf);

}  // namespace api::http::plugin_api
