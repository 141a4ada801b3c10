// The service's request handling on in-memory requests: raw bytes parsed as an
// HTTP/1.1 request the way the server does (Boost.Beast's parser, the path
// percent-decoded), then served by the service's own router with its global
// middleware and handlers over a use case that echoes what it is sent.
// Properties: no CR, LF or NUL in any answer header; a final status; no
// exception escapes.

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/http/router.hpp"
#include "fuzz_check.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/text/percent.hpp"
#include "tools/web/testing.hpp"

namespace bhttp = boost::beast::http;
namespace pc = tools::remote::plugin_client;
namespace uc = internal::plugin_use_case;
namespace web = tools::web;
using tools::Context;

namespace {

class NoLog final : public tools::ContextLogger {
 public:
  void LogWithCtx(const Context&, tools::Level, std::string) override {}
};

// Serves an owned string as a readable file: pos_ marks how much has been handed out, and a Read
// at the end returns 0.
class StringFile final : public tools::ReadCloser {
 public:
  explicit StringFile(std::string s) : s_(std::move(s)) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Clamping to what is left keeps pos_ from passing the size, where the subtraction would wrap
    // and copy would throw. Reading "archive" four bytes at a time gives 4, 3, then 0.
    n = std::min(n, s_.size() - pos_);
    s_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }
  tools::Error Close() override { return {}; }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// An absent list and an empty one both give an empty string, so callers may pass optional fields
// unchecked.
std::string FirstValue(const pc::FieldValues& fields) {
  return !fields || fields->empty() ? std::string() : fields->front().Value;
}

// Answers every operation with what the request carried, so that client text
// reaches every kind of answer: bodies, errors, streamed chunks, files.
class EchoUseCase final : public uc::Interface, public uc::ExporterInterface {
 public:
  tools::Error CheckConnection(const Context&, const pc::ConnectRequest& req) override {
    if (!req.ConnectFields || req.ConnectFields->empty()) return {};
    return tools::Error::New(FirstValue(req.ConnectFields));
  }
  tools::Result<pc::GetColumnsResponse> GetColumns(const Context&, const pc::GetColumnsRequest& req) override {
    pc::GetColumnsResponse out;
    // Makes the list present even when the request has no query fields, so the answer then holds
    // an empty list, not an absent one.
    out.Columns.emplace();
    if (req.QueryFields)
      for (const auto& f : *req.QueryFields) out.Columns->push_back({f.Name, f.Value, f.Value, tools::types::ColumnTypeString});
    return out;
  }
  pc::InfoResponse Info(const Context&) override { return {}; }
  uc::LoadStreams LoadData(const Context&, pc::LoadDataRequest req) override {
    // One value is queued with TrySend before the streams are handed back, so no producer thread
    // is needed.
    uc::LoadStreams s{std::make_shared<tools::Channel<pc::DataChunk>>(2),
                      std::make_shared<tools::Channel<tools::Error>>(1)};
    // The request's own number picks the stream: Limit -1 answers on errors with the first query
    // value, 0 and above on data with a chunk.
    if (req.Limit < 0) {
      (void)s.errors->TrySend(tools::Error::New(FirstValue(req.QueryFields)));
      return s;
    }
    pc::DataChunk chunk;
    chunk.Complete = true;
    // Here the client's text travels as the Error of a data chunk, not through the errors channel
    // as above.
    chunk.Error = FirstValue(req.ConnectFields);
    (void)s.data->TrySend(std::move(chunk));
    return s;
  }

  // This id is the one that DownloadArchive and ExportToArchive accept; other ids get
  // ErrArchiveNotExist.
  tools::Result<std::string> CreateArchive(const Context&) override { return std::string("1"); }
  tools::Result<std::unique_ptr<tools::ReadCloser>> DownloadArchive(const Context&, const std::string& id) override {
    if (id != "1") return tools::Fail(uc::ErrArchiveNotExist);
    return std::unique_ptr<tools::ReadCloser>(std::make_unique<StringFile>("archive"));
  }
  tools::Result<std::unique_ptr<tools::ReadCloser>> Export(const Context& ctx, const uc::ExportParams& p) override {
    std::string out;
    for (const auto& c : p.ColumnsInfo) out += c.Name + c.ColumnType;
    Drain(ctx, p);
    return std::unique_ptr<tools::ReadCloser>(std::make_unique<StringFile>(std::move(out)));
  }
  tools::Error ExportToArchive(const Context& ctx, const uc::ArchiveParams& a, const uc::ExportParams& p) override {
    // The rows are drained before the id is looked at, so they are consumed for an unknown archive
    // too.
    Drain(ctx, p);
    if (a.ID != "1") return uc::ErrArchiveNotExist;
    return {};
  }

 private:
  // Receives until Recv yields no batch and gives each batch back to the channel through Recycle.
  static void Drain(const Context& ctx, const uc::ExportParams& p) {
    tools::Error err;
    while (auto batch = p.RowsChan->Recv(ctx, &err)) p.RowsChan->Recycle(std::move(*batch));
  }
};

std::shared_ptr<web::Router> MakeRouter() {
  // Static because the router's options hold a pointer to it and the router itself lives until the
  // process ends.
  static NoLog log;
  auto rest = std::make_shared<internal::rest_service::Service>(log);
  auto use_case = std::make_shared<EchoUseCase>();
  return api::http::NewRouter(
      {api::http::health_check::NewHandler(),
       api::http::metrics::NewHandler(internal::services::metrics_service::Service::NewService(log), rest),
       api::http::plugin_api::NewHandler(rest, use_case, log), api::http::export_api::NewHandler(rest, use_case, log),
       std::make_shared<internal::file_xml::plugin_service::DocumentStats>()},
      {&log, nullptr, false});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = MakeRouter();

  bhttp::request_parser<bhttp::string_body> parser;
  // Without eager, put stops after the header, and a request with a body would never be done.
  parser.eager(true);
  parser.header_limit(64 * 1024);
  parser.body_limit(1 << 20);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  // Malformed and unfinished requests end here, such as one that declares 10 body bytes and brings
  // 3.
  if (ec || !parser.is_done()) return 0;
  const auto& h = parser.get();

  web::TestRequest r(std::string(h.method_string()), std::string(h.target()), h.body());
  r.req.path = tools::LenientPercentDecode(web::RawPath(r.req.target));
  // Beast gives the version as major times ten plus minor, so HTTP/1.1 is 11.
  r.req.proto = h.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  // Add keeps repeated fields, which Beast's iteration yields one by one.
  for (const auto& f : h) r.req.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto host = r.req.header.Get("Host")) r.req.host = std::string(*host);
  // A chunked request has no declared length, so the field then keeps the value TestRequest gave
  // it.
  if (auto cl = parser.content_length()) r.req.content_length = *cl;

  web::RecordingWriter w;
  // No try block surrounds the call: an exception that escapes the router ends the process, which
  // the fuzzer reports.
  router->ServeHTTP(r.req, w, Context::Background());
  for (const auto& [k, v] : w.Header().All())
    fuzz::Check(fuzz::HeaderSafe(k) && fuzz::HeaderSafe(v), "no CR, LF or NUL in a header");
  fuzz::Check(w.Status() >= 100 && w.Status() <= 599, "a final status");
  return 0;
}
