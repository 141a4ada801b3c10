/*
 * Turns plugin API requests into use case calls and answers with JSON, a bare status or a stream
 * of JSON chunks. Plain operations bind the request, call the use case and report failures through
 * the rest service. A load runs two handlers in order: LoadDataMiddleware stores the bound request
 * and commits the 200 head, then LoadData takes the request back and repeats Step until the stream
 * is over. Once that head is out the status cannot change, so a failed load is reported inside a
 * last chunk.
 */
#include "api/http/plugin-api/handler.hpp"

#include <stdexcept>
#include <variant>

#include "tools/json/codec.hpp"

namespace api::http::plugin_api {

namespace pc = tools::remote::plugin_client;
namespace uc = internal::plugin_use_case;
using tools::web::Ctx;

namespace {

constexpr const char* kBodyKey = "body";

template <class T>
void AnswerJson(Ctx& c, const internal::rest_service::Service& rest, T& value) {
  // Encoding goes to a local string first, so a value that fails to encode can still get a proper
  // error answer.
  std::string out;
  if (auto st = tools::json::Append(out, value); !st) {
    rest.ResponseError(c, st.error());
    return;
  }
  c.JSON(200, out);
}

void AnswerStatus(Ctx& c, int status) {
  c.Status(status);
  // No body write follows that would send the head, so it is written explicitly.
  c.Writer().WriteHeaderNow();
}

}  // namespace

Handler::Handler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                 std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger)
    : restService(std::move(rest_service)), pluginUseCase(std::move(use_case)), logger_(logger) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                                    std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger) {
  // Checked once here, so the methods dereference both pointers without testing them.
  if (!rest_service || !use_case) throw std::invalid_argument("is nil!");
  return std::make_shared<Handler>(std::move(rest_service), std::move(use_case), logger);
}

void Handler::Info(Ctx& c) {
  pc::InfoResponse info = pluginUseCase->Info(c.Context());
  AnswerJson(c, *restService, info);
}

void Handler::CheckConnection(Ctx& c) {
  pc::ConnectRequest req;
  if (auto err = restService->Bind(c, req)) return restService->ResponseError(c, err);
  if (auto err = pluginUseCase->CheckConnection(c.Context(), req)) return restService->ResponseError(c, err);
  AnswerStatus(c, 200);
}

void Handler::GetColumns(Ctx& c) {
  pc::GetColumnsRequest req;
  if (auto err = restService->Bind(c, req)) return restService->ResponseError(c, err);
  auto res = pluginUseCase->GetColumns(c.Context(), req);
  if (!res) return restService->ResponseError(c, res.error());
  AnswerJson(c, *restService, *res);
}

void Handler::LoadDataMiddleware(Ctx& c) {
  pc::LoadDataRequest req;
  if (auto err = restService->Bind(c, req)) return restService->ResponseError(c, err);
  // The pointer lets LoadData move the request out of the stored entry; its any_cast must name
  // exactly this type or it throws.
  c.Keys()[kBodyKey] = std::make_shared<pc::LoadDataRequest>(std::move(req));
  // Must precede BeginStream, which commits the head.
  c.Writer().Header().Set("Cache-Control", "no-cache");
  (void)c.Writer().BeginStream(200, "application/x-ndjson");
}

tools::Error writeChunk(tools::web::ResponseWriter& w, pc::DataChunk& chunk, std::string& buf) {
  // The caller passes the same buffer for each chunk, so its capacity is reused. Encoding ends
  // before Write starts, so a chunk that fails to encode leaves no partial JSON in the stream.
  buf.clear();
  if (auto st = tools::json::Append(buf, chunk); !st) return tools::Wrap(st.error(), "module_api - writeChunk Marshal failed");
  if (auto n = w.Write(buf); !n) return tools::Wrap(n.error(), "module_api - writeChunk Write failed");
  return {};
}

void Handler::LoadData(Ctx& c) {
  auto it = c.Keys().find(kBodyKey);
  // The entry exists only if LoadDataMiddleware stored it earlier in the chain, so its absence is
  // treated as a programming error, not a client mistake.
  if (it == c.Keys().end()) throw std::logic_error("plugin_api Handler LoadData: request body missing");
  auto req = std::any_cast<std::shared_ptr<pc::LoadDataRequest>>(it->second);
  auto streams = pluginUseCase->LoadData(c.Context(), std::move(*req));
  std::string buf;
  for (;;) {
    if (c.Req().ClientGone()) {
      logger_.ErrorfWithCtx(c.Context(), "client gone in middle of stream");
      break;
    }
    // The flush comes before the stop test so that the last chunk, complete or failed, is pushed
    // out too.
    const bool stop = Step(c, streams, buf);
    (void)c.Writer().Flush();
    if (stop) break;
  }
}

bool Handler::Step(Ctx& c, uc::LoadStreams& streams, std::string& buf) {
  // Select fills at most one of these. A closed queue delivers nullopt, which leaves both empty
  // and ends the stream below.
  std::optional<tools::Error> failure;
  std::optional<pc::DataChunk> chunk;
  const int which = tools::Select(
      c.Context(), tools::OnRecv<tools::Error>(*streams.errors, [&](std::optional<tools::Error> e) { failure = e; }),
      tools::OnRecv<pc::DataChunk>(*streams.data, [&](std::optional<pc::DataChunk> d) { chunk = std::move(d); }));
  if (which < 0) {
    // A hang-up also ends the request context; say which it was.
    if (c.Req().ClientGone()) {
      logger_.ErrorfWithCtx(c.Context(), "client gone in middle of stream");
      return true;
    }
    logger_.ErrorfWithCtx(c.Context(), "%v", c.Context().Err());
    // A cancelled context becomes kShuttingDown here, while an expired deadline keeps its own
    // text.
    WriteLastChunk(c, EndedError(c.Context(), c.Context().Err()), buf);
    return true;
  }
  if (failure) {
    // The log gets the whole wrapped error; the client gets the shorter text from EndedError.
    logger_.ErrorfWithCtx(c.Context(), "%v", *failure);
    WriteLastChunk(c, EndedError(c.Context(), *failure), buf);
    return true;
  }
  if (!chunk) return true;  // a closed queue ends the stream
  if (auto err = writeChunk(c.Writer(), *chunk, buf)) {
    logger_.ErrorfWithCtx(c.Context(), "%v", tools::Wrap(err, "plugin_api Handler LoadData writeChunk failed"));
    return true;
  }
  return chunk->Complete;
}

std::string Handler::EndedError(const tools::Context& ctx, const tools::Error& failure) {
  // The platform retries a load elsewhere only when its last chunk says why it
  // ended; a load cut by the request's end (the service stopping) would
  // otherwise end with an empty or internal text.
  if (ctx.Done() && tools::Is(ctx.Err(), tools::ErrCanceled)) return kShuttingDown;
  // For "plugin_use_case useCase read GetXml failed: storage: file not found" the cause is "file
  // not found". An empty cause falls back to the full text and then to a fixed one, so the chunk's
  // error is never empty.
  std::string text = tools::Cause(failure).What();
  if (text.empty()) text = failure.What();
  return text.empty() ? "load failed" : text;
}

void Handler::WriteLastChunk(Ctx& c, std::string error, std::string& buf) {
  // Complete stays false, so a reader can tell this chunk from a finished load.
  pc::DataChunk last;
  last.Error = std::move(error);
  if (auto err = writeChunk(c.Writer(), last, buf))
    logger_.ErrorfWithCtx(c.Context(), "%v", tools::Wrap(err, "plugin_api Handler LoadData writeChunk failed"));
}

// Shared path of the optional operations: Cap is the interface the use case must also implement,
// Req the body to bind (std::monostate for none), and call returns a Result whose value is
// encoded.
template <class Cap, class Req, class Call>
void Handler::Optional(Ctx& c, Call call) {
  auto* cap = dynamic_cast<Cap*>(pluginUseCase.get());
  // Decided before Bind, so an unsupported operation answers 501 whatever the body holds.
  if (!cap) return AnswerStatus(c, 501);
  Req req;
  if constexpr (!std::is_same_v<Req, std::monostate>) {
    if (auto err = restService->Bind(c, req)) return restService->ResponseError(c, err);
  }
  auto res = call(*cap, req);
  if (!res) return restService->ResponseError(c, res.error());
  AnswerJson(c, *restService, *res);
}

void Handler::DatasetList(Ctx& c) {
  Optional<uc::ApiInterfaceList, pc::DatasetListRequest>(
      c, [&](uc::ApiInterfaceList& u, pc::DatasetListRequest& r) { return u.DatasetList(c.Context(), r); });
}
void Handler::DatasetTable(Ctx& c) {
  Optional<uc::ApiInterfaceTable, pc::DatasetTableRequest>(
      c, [&](uc::ApiInterfaceTable& u, pc::DatasetTableRequest& r) { return u.DatasetTable(c.Context(), r); });
}
void Handler::GetRows(Ctx& c) {
  Optional<uc::TabularSourceInterface, pc::GetRowsRequest>(
      c, [&](uc::TabularSourceInterface& u, pc::GetRowsRequest& r) { return u.GetRows(c.Context(), r); });
}
void Handler::GetDsn(Ctx& c) {
  Optional<uc::DatabaseInterface, pc::GetDSNRequest>(c, [](uc::DatabaseInterface& u, pc::GetDSNRequest& r) {
    // The explicit Result gives Optional the success test and dereference it relies on.
    return tools::Result<pc::GetDSNResponse>(u.GetDsn(r));
  });
}
void Handler::Aggregate(Ctx& c) {
  Optional<uc::DatabaseInterface, pc::GetAggregateRequest>(
      c, [&](uc::DatabaseInterface& u, pc::GetAggregateRequest& r) { return u.Aggregate(c.Context(), r); });
}
void Handler::CountAggregate(Ctx& c) {
  Optional<uc::DatabaseInterface, pc::CountAggregateRequest>(
      c, [&](uc::DatabaseInterface& u, pc::CountAggregateRequest& r) { return u.CountAggregate(c.Context(), r); });
}
void Handler::TableList(Ctx& c) {
  Optional<uc::DatabaseInterface, pc::TableListRequest>(
      c, [](uc::DatabaseInterface& u, pc::TableListRequest& r) { return u.TableList(r); });
}
void Handler::AggregateFuncsImplemented(Ctx& c) {
  Optional<uc::DatabaseInterface, std::monostate>(c, [](uc::DatabaseInterface& u, std::monostate&) {
    return tools::Result<std::vector<std::string>>(u.AggregateFuncsImplemented());
  });
}

}  // namespace api::http::plugin_api
