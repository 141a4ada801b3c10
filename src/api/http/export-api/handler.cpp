#include "api/http/export-api/handler.hpp"

#include <cmath>
#include <stdexcept>
#include <thread>

#include "internal/plugin-use-case/errors.hpp"
#include "tools/json/codec.hpp"
#include "tools/server-errors/service_error.hpp"

namespace api::http::export_api {

namespace uc = internal::plugin_use_case;
using tools::Error;
using tools::web::Ctx;

const Error ErrEndOfStream = Error::New("EOF");

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Numbers of a row are doubles, whatever their literal looked like.
void NumbersToDoubles(boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case boost::json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    // JSON has no NaN: Boost.JSON 1.81 reads a zero with a huge exponent
    // ("0e400") as 0 times infinity, which is NaN; its value is zero.
    case boost::json::kind::double_:
      if (std::isnan(v.get_double())) v = 0.0;
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubles(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubles(kv.value());
      break;
    default: break;
  }
}

bool IsSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

void NotOffered(Ctx& c) {
  c.Status(501);
  c.Writer().WriteHeaderNow();
}

tools::Result<std::vector<uc::ColumnInfo>> ReadColumns(JsonStreamDecoder& decoder) {
  auto first = decoder.Next();
  if (!first) return tools::Fail(first.error());
  std::vector<ColumnsInfo> infos;
  if (auto st = tools::json::Read(*first, infos); !st) return tools::Fail(st.error());
  std::vector<uc::ColumnInfo> columns;
  columns.reserve(infos.size());
  for (auto& i : infos) columns.push_back({std::move(i.Names), std::move(i.Types)});
  return columns;
}

}  // namespace

JsonStreamDecoder::JsonStreamDecoder(tools::web::BodyReader& body) : body_(body) {}

tools::Result<boost::json::value> JsonStreamDecoder::Next() {
  bool started = false;
  for (;;) {
    if (!started)
      while (pos_ < buf_.size() && IsSpace(buf_[pos_])) ++pos_;
    if (pos_ < buf_.size()) {
      started = true;
      boost::system::error_code ec;
      pos_ += parser_.write_some(buf_.data() + pos_, buf_.size() - pos_, ec);
      if (ec) {
        parser_.reset();
        return tools::Fail(Error::New(ec.message()));
      }
      if (parser_.done()) {
        boost::json::value v = parser_.release();
        parser_.reset();
        NumbersToDoubles(v);
        return v;
      }
      continue;
    }
    if (eof_) {
      if (!started) return tools::Fail(ErrEndOfStream);
      boost::system::error_code ec;
      parser_.finish(ec);
      if (ec || !parser_.done()) {
        parser_.reset();
        return tools::Fail(Error::New("unexpected EOF"));
      }
      boost::json::value v = parser_.release();
      parser_.reset();
      NumbersToDoubles(v);
      return v;
    }
    buf_.resize(kReadChunk);
    pos_ = 0;
    auto n = body_.Read(buf_.data(), buf_.size());
    if (!n) {
      buf_.clear();
      return tools::Fail(n.error());
    }
    buf_.resize(*n);
    if (*n == 0) eof_ = true;
  }
}

RowsReader getRowsChan(const tools::Context& ctx, std::shared_ptr<JsonStreamDecoder> decoder) {
  auto rows = std::make_shared<uc::RowsQueue>(10);
  // Plain variables rather than a structured binding: the lambdas capture them.
  auto [stop_ctx_, stop_signal_] = tools::WithCancel(ctx);
  tools::Context stop_ctx = std::move(stop_ctx_);
  tools::CancelFunc stop_signal = std::move(stop_signal_);
  auto final_error = std::make_shared<tools::Channel<Error>>(1);
  std::thread([decoder, rows, stop_ctx, final_error] {
    Error err;
    while (!stop_ctx.Done()) {
      auto v = decoder->Next();
      if (!v) {
        if (!tools::Is(v.error(), ErrEndOfStream)) err = tools::Wrap(v.error(), "plugin_api - getRowsChan Decode failed");
        break;
      }
      if (!v->is_array()) {
        err = tools::Wrap(Error::New("json: cannot unmarshal a non-array value into a row"),
                          "plugin_api - getRowsChan Decode failed");
        break;
      }
      // The hand-over also watches the stop signal, so stopping never waits on a full queue.
      if (rows->Send(stop_ctx, std::move(v->get_array())) != tools::ChanStatus::kOk) break;
    }
    rows->Close();
    final_error->Send(tools::Context(), err);
  }).detach();
  return {rows, [stop_signal, final_error]() -> Error {
            stop_signal();
            auto err = final_error->Recv(tools::Context());
            return err ? *err : Error();
          }};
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
  auto& h = c.Writer().Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("Transfer-Encoding", "chunked");
  c.Status(200);
  c.Writer().WriteHeaderNow();
  std::string buf(kReadChunk, '\0');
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
  auto decoder = std::make_shared<JsonStreamDecoder>(*c.Req().body);
  auto columns = ReadColumns(*decoder);
  if (!columns)
    return restService->ResponseError(c, tools::server_errors::BadRequest("invalid json format", columns.error()));
  auto reader = getRowsChan(c.Context(), decoder);
  auto file = exporter->Export(c.Context(), {std::move(*columns), reader.rows});
  Error err = tools::Join(file ? Error() : file.error(), reader.stop());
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
  auto decoder = std::make_shared<JsonStreamDecoder>(*c.Req().body);
  auto columns = ReadColumns(*decoder);
  if (!columns)
    return restService->ResponseError(c, tools::server_errors::BadRequest("invalid json format", columns.error()));
  auto reader = getRowsChan(c.Context(), decoder);
  Error use_case_err =
      exporter->ExportToArchive(c.Context(), {uri.Archive.ArchiveID, uri.NewPageName}, {std::move(*columns), reader.rows});
  if (Error err = tools::Join(use_case_err, reader.stop())) return AnswerError(c, err, true);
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
