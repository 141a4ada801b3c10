#include "api/http/export-api/handler.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "internal/plugin-use-case/errors.hpp"
#include "tools/json/codec.hpp"
#include "tools/server-errors/service_error.hpp"

namespace api::http::export_api {

namespace uc = internal::plugin_use_case;
namespace et = internal::export_tools;
using tools::Error;
using tools::web::Ctx;

namespace {

// The file goes out in pieces of this size: fewer, larger writes to the socket.
constexpr std::size_t kSendChunk = 256 * 1024;

void NotOffered(Ctx& c) {
  c.Status(501);
  c.Writer().WriteHeaderNow();
}

tools::Result<std::vector<uc::ColumnInfo>> ReadColumns(et::RowDecoder& decoder) {
  // The list's tree lives in this arena and is dropped in one piece, however
  // deeply a member nests.
  boost::json::monotonic_resource arena;
  auto first = decoder.NextValue(boost::json::storage_ptr(&arena));
  if (!first) return tools::Fail(first.error());
  std::vector<ColumnsInfo> infos;
  if (auto st = tools::json::Read(*first, infos); !st) return tools::Fail(st.error());
  std::vector<uc::ColumnInfo> columns;
  columns.reserve(infos.size());
  for (auto& i : infos) columns.push_back({std::move(i.Names), std::move(i.Types)});
  return columns;
}

Error DecodeFailed(const Error& err) {
  if (tools::As<et::ValueTooLargeError>(err))
    return tools::Wrap(tools::server_errors::BadRequest("row or value too large", err),
                       "plugin_api - getRowsChan Decode failed");
  return tools::Wrap(err, "plugin_api - getRowsChan Decode failed");
}

// The use case's error and the reader's; the reader's failure usually reached
// the writer as the end of its rows, and is then part of the first already.
Error Combine(const Error& use_case_err, const Error& reader_err) {
  if (reader_err && tools::Is(use_case_err, reader_err)) return use_case_err;
  return tools::Join(use_case_err, reader_err);
}

}  // namespace

RowsReader::RowsReader(const tools::Context& ctx, et::RowDecoder& decoder)
    : decoder_(decoder), rows_(std::make_shared<uc::RowsQueue>()), request_ctx_(ctx) {
  std::tie(stop_ctx_, stop_) = tools::WithCancel(ctx);
  thread_ = std::jthread([this] { Run(); });
}

RowsReader::~RowsReader() { (void)Stop(); }

Error RowsReader::Stop() {
  stopped_by_owner_.store(true, std::memory_order_relaxed);
  stop_();
  if (thread_.joinable()) thread_.join();
  return err_;
}

Error RowsReader::Cut() const {
  // The owner stops the reader once the writer is done with the rows (or has
  // failed): nothing is cut short then. Only the end of the request itself
  // (the client gone, the service stopping) leaves rows unread that the
  // writer would otherwise take for the end of the table.
  if (stopped_by_owner_.load(std::memory_order_relaxed) && !request_ctx_.Done()) return {};
  return tools::Wrap(request_ctx_.Err() ? request_ctx_.Err() : tools::ErrCanceled,
                     "plugin_api - getRowsChan stopped before the end of the rows");
}

void RowsReader::Run() {
  Error err;
  try {
    for (;;) {
      if (stop_ctx_.Done()) {
        err = Cut();
        break;
      }
      uc::RowBatch batch = rows_->Reuse();
      auto n = decoder_.NextRows(batch);
      if (!n) {
        err = DecodeFailed(n.error());
        break;
      }
      if (*n == 0) break;
      // The hand-over also watches the stop signal, so stopping never waits on a full queue.
      if (rows_->Send(stop_ctx_, std::move(batch)) != tools::ChanStatus::kOk) {
        err = Cut();
        break;
      }
    }
  } catch (const std::exception& e) {
    err = DecodeFailed(Error::New(e.what()));
  } catch (...) {
    err = DecodeFailed(Error::New("unknown exception"));
  }
  rows_->Close(err);
  err_ = err;
}

std::unique_ptr<RowsReader> getRowsChan(const tools::Context& ctx, et::RowDecoder& decoder) {
  return std::make_unique<RowsReader>(ctx, decoder);
}

Error CheckPageName(std::string_view name) {
  if (!name.empty() && name.front() == '/') return Error::New("page name starts with \"/\"");
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return Error::New("page name starts with a drive prefix");
  for (char ch : name) {
    if (ch == '\\') return Error::New("page name contains \"\\\"");
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return Error::New("page name contains a control character");
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..")
      return Error::New("page name has an empty, \".\" or \"..\" segment");
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Handler::Handler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                 std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger)
    : restService(std::move(rest_service)), pluginUseCase(std::move(use_case)), logger_(logger) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                                    std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger) {
  if (!rest_service || !use_case) throw std::invalid_argument("is nil!");
  return std::make_shared<Handler>(std::move(rest_service), std::move(use_case), logger);
}

uc::ExporterInterface* Handler::Exporter(Ctx&) { return dynamic_cast<uc::ExporterInterface*>(pluginUseCase.get()); }

void Handler::AnswerError(Ctx& c, const Error& err, bool archive) {
  if (archive && tools::Is(err, uc::ErrArchiveNotExist)) {
    auto inner = err.Unwrap();
    Error cause = inner.size() == 1 ? inner.front() : Error();
    return restService->ResponseError(
        c, tools::server_errors::BadRequest("archive with provided id not exist or in use", cause));
  }
  if (Error mismatch = tools::FindAs<uc::ColumnNumberMismatchError>(err))
    return restService->ResponseError(
        c, tools::server_errors::BadRequest("num of expected and actual columns mismatch", mismatch));
  restService->ResponseError(c, err);
}

void Handler::SendFile(Ctx& c, std::unique_ptr<tools::ReadCloser> file) {
  c.Writer().Header().Set("Cache-Control", "no-cache");
  (void)c.Writer().BeginStream(200, "application/octet-stream");
  std::string buf(kSendChunk, '\0');
  for (;;) {
    auto n = file->Read(buf.data(), buf.size());
    if (!n) {
      logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Copy failed: %v", n.error());
      break;
    }
    if (*n == 0) break;
    if (auto w = c.Writer().Write(std::string_view(buf.data(), *n)); !w) {
      logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Copy failed: %v", w.error());
      break;
    }
  }
  if (Error err = file->Close()) logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Close failed: %v", err);
}

void Handler::Export(Ctx& c) {
  auto* exporter = Exporter(c);
  if (!exporter) return NotOffered(c);
  BodyStream body(*c.Req().body);
  et::RowDecoder decoder(body);
  auto columns = ReadColumns(decoder);
  if (!columns)
    return restService->ResponseError(c, tools::server_errors::BadRequest("invalid json format", columns.error()));
  decoder.LimitRowValues(columns->size());
  auto reader = getRowsChan(c.Context(), decoder);
  auto file = exporter->Export(c.Context(), {std::move(*columns), reader->Rows()});
  Error err = Combine(file ? Error() : file.error(), reader->Stop());
  if (err) {
    if (file) (void)(*file)->Close();
    return AnswerError(c, err, false);
  }
  SendFile(c, std::move(*file));
}

void Handler::CreateArchive(Ctx& c) {
  auto* exporter = Exporter(c);
  if (!exporter) return NotOffered(c);
  auto id = exporter->CreateArchive(c.Context());
  if (!id) return restService->ResponseError(c, id.error());
  CreateArchiveResponse res{*id};
  std::string out;
  (void)tools::json::Append(out, res);
  c.JSON(200, out);
  c.Abort();
}

void Handler::ExportToArchive(Ctx& c) {
  auto* exporter = Exporter(c);
  if (!exporter) return NotOffered(c);
  ExportToArchiveURI uri;
  if (Error err = restService->BindUri(c, uri)) return restService->ResponseError(c, err);
  if (Error err = CheckPageName(uri.NewPageName))
    return restService->ResponseError(c, tools::server_errors::BadRequest("invalid page name", err));
  BodyStream body(*c.Req().body);
  et::RowDecoder decoder(body);
  auto columns = ReadColumns(decoder);
  if (!columns)
    return restService->ResponseError(c, tools::server_errors::BadRequest("invalid json format", columns.error()));
  decoder.LimitRowValues(columns->size());
  auto reader = getRowsChan(c.Context(), decoder);
  Error use_case_err = exporter->ExportToArchive(c.Context(), {uri.Archive.ArchiveID, uri.NewPageName},
                                                 {std::move(*columns), reader->Rows()});
  if (Error err = Combine(use_case_err, reader->Stop())) return AnswerError(c, err, true);
  c.Status(200);
  c.Writer().WriteHeaderNow();
  c.Abort();
}

void Handler::DownloadArchive(Ctx& c) {
  auto* exporter = Exporter(c);
  if (!exporter) return NotOffered(c);
  ArchiveIDUri uri;
  if (Error err = restService->BindUri(c, uri)) return restService->ResponseError(c, err);
  auto file = exporter->DownloadArchive(c.Context(), uri.ArchiveID);
  if (!file) return AnswerError(c, file.error(), true);
  SendFile(c, std::move(*file));
}

}  // namespace api::http::export_api
