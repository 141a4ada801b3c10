/*
 * Serves the export routes over a use case that may or may not support exporting. Where a route
 * needs them, the path is bound first, then the request body is wrapped as a stream and given to
 * the export package, whose result becomes the answer. Failures found before the first byte is
 * sent become error answers, but SendFile can only log, since its status is already out. The
 * handlers keep no state between requests: the archive id alone ties creating, filling and
 * downloading together.
 */
#include "api/http/export-api/handler.hpp"

#include <stdexcept>

#include "internal/export-tools/export_body.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/json/codec.hpp"
#include "tools/server-errors/service_error.hpp"

namespace api::http::export_api {

namespace uc = internal::plugin_use_case;
namespace et = internal::export_tools;
using tools::Error;
using tools::web::Ctx;

namespace {

// A file that is not one the kernel can send goes out in pieces of this size:
// fewer, larger writes to the socket.
constexpr std::size_t kSendChunk = 256 * 1024;

void NotOffered(Ctx& c) {
  c.Status(501);
  c.Writer().WriteHeaderNow();
}

}  // namespace

Handler::Handler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                 std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger)
    : restService(std::move(rest_service)), pluginUseCase(std::move(use_case)), logger_(logger) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<const internal::rest_service::Service> rest_service,
                                    std::shared_ptr<uc::Interface> use_case, tools::ContextLogger& logger) {
  // Checked before the moves below, so a missing dependency stops start-up instead of crashing the
  // first request.
  if (!rest_service || !use_case) throw std::invalid_argument("is nil!");
  return std::make_shared<Handler>(std::move(rest_service), std::move(use_case), logger);
}

// A cast across to a separate interface the same object may implement; null means it does not. The
// pointer is borrowed from pluginUseCase and must not be kept beyond it.
uc::ExporterInterface* Handler::Exporter(Ctx&) { return dynamic_cast<uc::ExporterInterface*>(pluginUseCase.get()); }

void Handler::AnswerError(Ctx& c, const Error& err, bool archive) {
  if (archive && tools::Is(err, uc::ErrArchiveNotExist)) {
    // Only a single wrapped error is a clear cause; with none or several the cause stays empty.
    auto inner = err.Unwrap();
    Error cause = inner.size() == 1 ? inner.front() : Error();
    return restService->ResponseError(
        c, tools::server_errors::BadRequest("archive with provided id not exist or in use", cause));
  }
  // The mismatch found inside the chain is passed on, not err itself, so the client reads "got row
  // with 3 columns, but expected 2" without the layers around it.
  if (Error mismatch = tools::FindAs<uc::ColumnNumberMismatchError>(err))
    return restService->ResponseError(
        c, tools::server_errors::BadRequest("num of expected and actual columns mismatch", mismatch));
  restService->ResponseError(c, err);
}

void Handler::SendFile(Ctx& c, std::unique_ptr<tools::ReadCloser> file) {
  // Headers have to be set before the stream begins, because that sends the head.
  c.Writer().Header().Set("Cache-Control", "no-cache");
  (void)c.Writer().BeginStream(200, "application/octet-stream");
  if (auto* f = dynamic_cast<tools::FileStream*>(file.get()); f != nullptr && f->Fd() >= 0) {
    // The kernel copies the file to the socket.
    if (auto n = c.Writer().SendFile(f->Fd()); !n)
      logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Copy failed: %v", n.error());
  } else {
    std::string buf(kSendChunk, '\0');
    for (;;) {
      auto n = file->Read(buf.data(), buf.size());
      if (!n) {
        logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Copy failed: %v", n.error());
        break;
      }
      // A read of zero bytes is the end of the file. Short reads are normal, hence the view of
      // just *n bytes below.
      if (*n == 0) break;
      if (auto w = c.Writer().Write(std::string_view(buf.data(), *n)); !w) {
        logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Copy failed: %v", w.error());
        break;
      }
    }
  }
  // Reached after a failed copy too, so the file is closed on both paths.
  if (Error err = file->Close()) logger_.ErrorfWithCtx(c.Context(), "plugin_api Export Close failed: %v", err);
}

void Handler::Export(Ctx& c) {
  auto* exporter = Exporter(c);
  if (!exporter) return NotOffered(c);
  BodyStream body(*c.Req().body);
  auto file = et::ExportBody(c.Context(), body, *exporter);
  if (!file) return AnswerError(c, file.error(), false);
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
  BodyStream body(*c.Req().body);
  // The two strings are matched by position, id first; swapped, they would still compile.
  if (Error err = et::ExportBodyToArchive(c.Context(), body, *exporter, {uri.Archive.ArchiveID, uri.NewPageName}))
    return AnswerError(c, err, true);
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
