/*
 * Turns each storage operation into an HTTP request to an address supplied by discovery. An
 * operation refuses paths with dot segments where it takes a path, then gives the discovery
 * wrapper a callback; the callback receives a base URL, builds the operation's URL, sends the
 * request and says whether a failure may be tried again. All operations but MoveToStaticStorage
 * and HealthCheck share four private helpers: GetStream leaves the body unread, MetaCall decodes
 * metadata, PlainCall yields only an error and Upload sends a multipart form. Results leave the
 * callback through locals captured by reference and are returned only when the wrapper reports no
 * error.
 */
#include "tools/remote/storage-client/client.hpp"

#include <stdexcept>
#include <thread>

#include "tools/authentication/authentication.hpp"
#include "tools/text/format.hpp"
#include "tools/remote/discovery-client/wrapper.hpp"
#include "tools/remote/multipart.hpp"
#include "tools/remote/pipe.hpp"
#include "tools/remote/storage-client/paths.hpp"
#include "tools/remote/urls.hpp"
#include "tools/server-errors/service_error.hpp"

namespace tools::remote::storage_client {

// A path argument must stay below the operation's endpoint: a "." or ".."
// segment, also percent-encoded, could make the storage service resolve it to
// another endpoint.
Error CheckPath(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    // Decoding follows the split, so "%2E%2e" is caught as ".." while "a%2fb" stays one segment,
    // "a/b", and passes. For the last segment slash is npos and substr takes the rest.
    const std::string seg = LenientPercentDecode(path.substr(0, slash));
    // Whole segments are compared: "a..b" and ".hidden" pass. In "a/../b" the second round sees
    // ".." and refuses the path.
    if (seg == "." || seg == "..") return server_errors::BadRequest("invalid file path");
    // An empty path is one empty segment and is accepted here.
    if (slash == std::string_view::npos) return {};
    path.remove_prefix(slash + 1);
  }
}

// The operation's URL: the base with its path replaced; with zip, the base's
// query plus "zip", keys in order.
Result<std::string> OperationURL(const std::string& base, const std::string& path, std::optional<bool> zip) {
  std::optional<std::string> query;
  if (zip) {
    auto raw = RawQueryOf(base);
    if (!raw) return Fail(raw.error());
    // The query is decoded and encoded anew, so a base with "?tenant=a%20b" ends as
    // "?tenant=a+b&zip=false". The assignment below replaces a "zip" the base may already carry.
    Values q = ParseQuery(*raw);
    q["zip"] = {*zip ? "true" : "false"};
    query = EncodeQuery(q);
  }
  // Without zip the query is nullopt, which keeps the base's own query as written: "?tenant=a%20b"
  // keeps its "%20".
  return WithPath(base, path, std::move(query));
}

namespace {

using discovery_client::CallbackResult;

// Msg("Get", "Parse failed") gives "tools storage_client client Get Parse failed". Upload also
// uses the result as a log format, so step may hold "%v" and name must hold no percent sign.
std::string Msg(std::string_view name, std::string_view step) {
  return "tools storage_client client " + std::string(name) + " " + std::string(step);
}

// Copies the whole stream into w.
Error CopyTo(Writer& w, Reader& r) {
  // One 32 KiB buffer serves every chunk, so memory use does not grow with the file.
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return n.error();
    // Zero bytes mean the end of the stream. Errors of either side are returned unwrapped, so Is()
    // can still find the source's own error in the upload's result.
    if (*n == 0) return {};
    if (auto m = w.Write(std::string_view(buf.data(), *n)); !m) return m.error();
  }
}

// One wrapper serves all calls of a client, so an address found for one call is used by later
// ones: two successful calls need one lookup.
class client final : public Interface {
 public:
  client(std::shared_ptr<HTTPClientService> http, std::shared_ptr<discovery_client::Interface> discovery,
         std::string module_name, ContextLogger* logger)
      : http_(std::move(http)),
        wrapper_(discovery_client::NewDiscoveryWrapper(std::move(discovery), kStorageServiceName,
                                                       {discovery_client::DiscoveryWithLogger(logger)})),
        serviceName_(std::move(module_name)),
        logger_(logger) {}

  // The last argument turns a 404 into ErrFileNotFound. GetFromStatic passes false, so its 404 is
  // reported like other unexpected statuses.
  Result<FileStream> GetFromStorage(const Context& ctx, const std::string& path, bool zip) override {
    return GetStream(ctx, "Get", "api/module/v1/storage/", path, zip, true);
  }

  Result<FileStream> GetFromStatic(const Context& ctx, const std::string& path, bool zip) override {
    return GetStream(ctx, "GetFromStatic", "api/module/v1/static/", path, zip, false);
  }

  Result<ResponseFileMeta> GetFileInfo(const Context& ctx, const std::string& path) override {
    return MetaCall(ctx, "GetFileInfo", "GET", "api/module/v1/storage-meta/", path);
  }

  Result<ResponseFileMeta> PutFile(const Context& ctx, const RequestPutFile& req) override {
    return Upload(ctx, "PutFile", "api/module/v1/persistent-storage", req.File, req.Filename, std::nullopt);
  }

  Result<ResponseFileMeta> PutFileTmp(const Context& ctx, const RequestPutFileTmp& req) override {
    return Upload(ctx, "PutFileTmp", "api/module/v1/storage", req.File, req.Filename, req.TimeToLiveNanoseconds);
  }

  Error MakePermanent(const Context& ctx, const std::string& path) override {
    return PlainCall(ctx, "MakePermanent", "POST", "api/module/v1/storage/make-permanent/", path, nullptr);
  }

  Error MakeTmp(const Context& ctx, const std::string& path, std::chrono::nanoseconds time_to_live) override {
    // The value is sent as a count of nanoseconds: one minute becomes 60000000000. The lambda
    // below reaches this local by reference, and PlainCall runs it for each attempt before
    // returning.
    const RequestMakeTemporary body{time_to_live.count()};
    return PlainCall(ctx, "MakeTmp", "POST", "api/module/v1/storage/make-temporary/", path, [&](Request& r) {
      r.SetContentType("application/json; charset=utf-8").SetBody(body);
      return Error();
    });
  }

  Result<ResponseFileMeta> MoveToStaticStorage(const Context& ctx, const RequestMoveToStaticStorage& req) override {
    const char* name = "MoveToStaticStorage";
    // Of the request's fields only this one becomes part of the URL, so only this one is checked;
    // the request as a whole travels as the JSON body.
    if (Error err = CheckPath(req.RelativeStaticPath)) return Fail(Wrap(err, Msg(name, "CheckPath failed")));
    ResponseFileMeta meta;
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      // Marshalled inside the callback because the bytes are moved into the request: a second
      // attempt needs a new copy.
      auto body = json::Marshal(req);
      if (!body) return {true, Wrap(body.error(), Msg(name, "Marshal failed"))};
      auto url = OperationURL(base, "api/module/v1/storage/move-to-static/" + req.RelativeStaticPath, std::nullopt);
      if (!url) return {true, Wrap(url.error(), Msg(name, "Parse failed"))};
      // No content type is set, so it is guessed from the bytes, and this JSON goes out as
      // "text/plain; charset=utf-8".
      auto resp = WithHeaders(c).SetBodyBytes(std::move(*body)).SetResult(&meta).Post(*url);
      return Judge(resp, name, "Post");
    });
    if (err) return Fail(Wrap(err, Msg(name, "Do failed")));
    return meta;
  }

  Result<ResponseFileMeta> SaveFileToBucket(const Context& ctx, const std::string& path) override {
    return MetaCall(ctx, "SaveFileToBucket", "POST", "api/module/v1/storage/save-to-bucket/", path);
  }

  Result<ResponseFileMeta> UnpackZip(const Context& ctx, const std::string& path) override {
    return MetaCall(ctx, "UnpackZip", "POST", "api/module/v1/storage/unpack/", path);
  }

  Error Delete(const Context& ctx, const std::string& path) override {
    return PlainCall(ctx, "Delete", "DELETE", "api/module/v1/storage/", path, nullptr);
  }

  Error HealthCheck(const Context& ctx) override {
    // Only building the URL and getting an answer can fail, and both failures ask for another
    // attempt.
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      auto url = OperationURL(base, "api/health-check", std::nullopt);
      if (!url) return {true, Wrap(url.error(), Msg("HealthCheck", "Parse failed"))};
      auto resp = http_->GetClient().R().SetContext(c).Get(*url);
      if (!resp) return {true, Wrap(resp.error(), Msg("HealthCheck", "Get failed"))};
      return {};  // every status counts as an answer
    });
    if (err) return Wrap(err, Msg("HealthCheck", "Do failed"));
    return {};
  }

 private:
  // Starts a new request for each attempt. The authentication record is read from the context the
  // wrapper hands to the callback.
  Request WithHeaders(const Context& ctx) const {
    Request r = http_->GetClient().R();
    r.SetContext(ctx)
        .SetHeader("Module-Name", serviceName_)
        .SetHeader("Authentication", authentication::MustGetAuthenticatedInfoAsBase64(ctx));
    return r;
  }

  // Judges an answer whose body the client has read: 200 is success, another
  // status ends the call, a transport or decoding failure asks for a retry.
  static CallbackResult Judge(const Result<Response>& resp, std::string_view name, std::string_view method) {
    if (!resp) return {true, Wrap(resp.error(), Msg(name, std::string(method) + " failed"))};
    // Exactly 200 counts as success; a 204, for instance, is reported as an error.
    if (resp->StatusCode() == 200) return {};
    // The answer's body goes into the message: a 409 with "busy" ends in "status code 409 Conflict
    // - response busy".
    return {false, Wrap(Error::New(Sprintf("status code %s - response %s", resp->Status(), resp->Body())),
                        Msg(name, "response failed"))};
  }

  // Gives the word for messages such as "Put failed". Whatever is not GET, PUT or POST reads as
  // "Delete", so a further method needs its own line here.
  static std::string_view MethodWord(std::string_view method) {
    if (method == "GET") return "Get";
    if (method == "PUT") return "Put";
    if (method == "POST") return "Post";
    return "Delete";
  }

  // On success the caller receives the open body and its length, and has to read and close it
  // after this call has returned.
  Result<FileStream> GetStream(const Context& ctx, const char* name, const std::string& prefix,
                               const std::string& path, bool zip, bool not_found_sentinel) {
    if (Error err = CheckPath(path)) return Fail(Wrap(err, Msg(name, "CheckPath failed")));
    FileStream out;
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      auto url = OperationURL(base, prefix + path, zip);
      if (!url) return {true, Wrap(url.error(), Msg(name, "Parse failed"))};
      // Parsing is turned off so that the body stays unread and a large file is not gathered in
      // memory.
      auto resp = WithHeaders(c).SetDoNotParseResponse(true).Get(*url);
      if (!resp) return {true, Wrap(resp.error(), Msg(name, "Get failed"))};
      // From here the attempt owns the body: a 200 moves it into out, and any other status closes
      // it before an error is returned.
      auto body = resp->TakeRawBody();
      if (resp->StatusCode() == 200) {
        out = FileStream{std::move(body), resp->ContentLength()};
        return {};
      }
      (void)body->Close();  // the status is the error to report
      // Returned without the "response failed" text; the wrapping around it leaves it visible to
      // Is().
      if (not_found_sentinel && resp->StatusCode() == 404) return {false, ErrFileNotFound};
      // The body is left unread: the message carries none of it.
      return {false, Wrap(Error::New(Sprintf("status code %s - response %s", resp->Status(), "")),
                          Msg(name, "response failed"))};
    });
    if (err) return Fail(Wrap(err, Msg(name, "Do failed")));
    return out;
  }

  Result<ResponseFileMeta> MetaCall(const Context& ctx, const char* name, const char* method,
                                    const std::string& prefix, const std::string& path) {
    if (Error err = CheckPath(path)) return Fail(Wrap(err, Msg(name, "CheckPath failed")));
    // Lives outside the callback, so that the decoded answer of an attempt is still there when the
    // wrapper returns.
    ResponseFileMeta meta;
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      auto url = OperationURL(base, prefix + path, std::nullopt);
      if (!url) return {true, Wrap(url.error(), Msg(name, "Parse failed"))};
      auto resp = WithHeaders(c).SetResult(&meta).Send(method, *url);
      return Judge(resp, name, MethodWord(method));
    });
    if (err) return Fail(Wrap(err, Msg(name, "Do failed")));
    return meta;
  }

  Error PlainCall(const Context& ctx, const char* name, const char* method, const std::string& prefix,
                  const std::string& path, const std::function<Error(Request&)>& body) {
    if (Error err = CheckPath(path)) return Wrap(err, Msg(name, "CheckPath failed"));
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      auto url = OperationURL(base, prefix + path, std::nullopt);
      if (!url) return {true, Wrap(url.error(), Msg(name, "Parse failed"))};
      Request r = WithHeaders(c);
      // A nullptr argument makes an empty std::function, which tests false, and the request goes
      // out without a body. Otherwise body runs once per attempt, since each attempt has a new
      // request.
      if (body) {
        if (Error err = body(r)) return {true, Wrap(err, Msg(name, "body failed"))};
      }
      auto resp = r.Send(method, *url);
      return Judge(resp, name, MethodWord(method));
    });
    if (err) return Wrap(err, Msg(name, "Do failed"));
    return {};
  }

  // One multipart upload per attempt: a producer task writes the form into a
  // pipe while the request sends what it reads from the pipe.
  Result<ResponseFileMeta> Upload(const Context& ctx, const char* name, const char* path,
                                  const std::shared_ptr<Reader>& file, const std::string& filename,
                                  std::optional<std::chrono::nanoseconds> time_to_live) {
    // A null file throws instead of returning an error, and does so before any lookup.
    if (!file) throw std::invalid_argument("is nil!");
    // The presence of the value decides, not its size: a time to live of 0 still adds the form
    // field and drops the "Module-Name" and "Authentication" headers.
    const bool tmp = time_to_live.has_value();
    ResponseFileMeta meta;
    Error err = wrapper_->Do(ctx, [&](const Context& c, const std::string& base) -> CallbackResult {
      auto url = OperationURL(base, path, std::nullopt);
      if (!url) return {true, Wrap(url.error(), Msg(name, "Parse failed"))};
      auto [reader, writer] = NewPipe();
      auto form = std::make_shared<MultipartWriter>(*writer);
      // Read before the producer starts, since the request header must name the boundary used in
      // the body; afterwards only the producer works on the form.
      const std::string content_type = form->FormDataContentType();

      // The lambda holds its own shares of writer and form but reaches file, filename, name and c
      // by reference. This works because the thread is joined before the callback's frame ends.
      std::thread producer([&, writer = writer, form] {
        try {
          if (Error err = form->CreateFormFile("file", filename)) {
            writer->CloseWithError(Wrap(err, Msg(name, "CreateFormFile failed")));
          } else if (Error copy_err = CopyTo(*form, *file)) {
            // Passed on unwrapped: the request meets this error when it reads the pipe, and Judge
            // adds "Put failed".
            writer->CloseWithError(copy_err);
          } else if (tmp) {
            // Written after the file, so the form's parts come in that order; 90 seconds are
            // written as 90000000000.
            if (Error field_err = form->WriteField("time_to_live_nanoseconds", std::to_string(time_to_live->count())))
              writer->CloseWithError(Wrap(field_err, Msg(name, "WriteField failed")));
          }
          // The form is closed before the pipe because its closing boundary still has to pass
          // through the pipe.
          if (Error err = form->Close()) writer->CloseWithError(Wrap(err, Msg(name, "Close failed")));
          if (Error e = writer->Close()) logger_->ErrorfWithCtx(c, Msg(name, "Close failed: %v"), e);
        } catch (const std::exception& e) {
          // What the caller's stream throws fails the upload, not the process.
          writer->CloseWithError(Error::New(e.what()));
        }
      });
      // However this attempt ends (a throw included), the pipe is closed first,
      // which releases a producer blocked on it, and then the producer joined.
      struct JoinProducer {
        // A std::thread destroyed while joinable ends the process, so this guard is set up right
        // after the thread starts, ahead of the request code that could throw.
        std::thread& producer;
        std::shared_ptr<PipeReader> reader;
        ~JoinProducer() {
          reader->CloseWithError({});
          producer.join();
        }
      } join_producer{producer, reader};
      // An ended request also releases a producer blocked on the pipe.
      std::stop_callback wake(c.Token(), [reader = reader] { reader->CloseWithError({}); });

      Request r = tmp ? http_->GetClient().R().SetContext(c) : WithHeaders(c);
      auto resp = r.SetHeader("Content-Type", content_type).SetBodyStream(reader).SetResult(&meta).Put(*url);

      return Judge(resp, name, "Put");
    });
    if (err) return Fail(Wrap(err, Msg(name, "Do failed")));
    return meta;
  }

  std::shared_ptr<HTTPClientService> http_;
  std::unique_ptr<discovery_client::DiscoveryWrapper> wrapper_;
  // The calling module's name for the "Module-Name" header, not the name of the storage service.
  const std::string serviceName_;
  ContextLogger* logger_;
};

}  // namespace

// Only stores the pointer; a null logger is noticed by NewClient once the options have run.
ClientOption ClientWithLogger(ContextLogger* logger) {
  return [logger](ClientOptions& o) { o.logger = logger; };
}

std::shared_ptr<Interface> NewClient(std::shared_ptr<HTTPClientService> http,
                                     std::shared_ptr<discovery_client::Interface> discovery, std::string module_name,
                                     std::initializer_list<ClientOption> options) {
  if (!http || !discovery) throw std::invalid_argument("is nil!");
  ClientOptions o{SharedDefaultLogger()};
  // Options run in the given order, so the last logger set wins. The null check comes after them
  // because an option may have replaced the default with null.
  for (const auto& opt : options) opt(o);
  if (!o.logger) throw std::invalid_argument("is nil!");
  return std::make_shared<client>(std::move(http), std::move(discovery), std::move(module_name), o.logger);
}

}  // namespace tools::remote::storage_client
