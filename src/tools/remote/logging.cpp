#include "tools/remote/logging.hpp"

#include <map>
#include <memory>

#include "tools/format.hpp"
#include "tools/remote/urls.hpp"

namespace tools::remote {

RoundTripper NewTransport(RoundTripper base, LoggerConfig config) {
  if (!config.Logger) return base;
  // Path -> 0 (never logged) or the one status that is not logged.
  auto skip = std::make_shared<std::map<std::string, int, std::less<>>>();
  for (const auto& p : config.SkipPaths.AllStatuses) (*skip)[p] = 0;
  for (const auto& p : config.SkipPaths.OKStatus) (*skip)[p] = 200;
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));

  return RoundTripper([base = std::move(base), skip, cfg](HTTPRequest& req) -> Result<HTTPResponse> {
    const auto start = std::chrono::steady_clock::now();
    auto resp = base.RoundTrip(req);
    if (!resp) return Fail(Wrap(resp.error(), "tools logger NewTransport RoundTrip failed"));

    std::string path;
    if (auto parts = ParseURL(req.url)) path = parts->path;
    if (auto it = skip->find(path); it != skip->end() && (it->second == 0 || it->second == resp->status_code))
      return resp;

    LogParams p;
    p.Host = req.host;
    p.URL = req.url;
    p.ContentType = std::string(req.header.Get("Content-Type").value_or(""));
    p.Method = req.method;
    p.Status = resp->status;
    p.StatusCode = resp->status_code;
    p.Duration = std::chrono::steady_clock::now() - start;

    if (cfg->WithResponse) {
      auto bytes = ReadAllFrom(*resp->body);
      if (!bytes) {
        resp->body->Close();
        return Fail(Wrap(bytes.error(), "tools logger NewTransport ReadAll failed"));
      }
      if (Error err = resp->body->Close()) return Fail(Wrap(err, "tools logger NewTransport Close failed"));
      p.Response = *bytes;
      resp->body = std::make_unique<BytesReadCloser>(std::move(*bytes));
    }

    const std::string line = cfg->Formatter ? cfg->Formatter(p) : DefaultLogLine(p);
    cfg->Logger->InfolnWithCtx(req.Ctx(), line);
    return resp;
  });
}

std::string DefaultLogLine(const LogParams& p) {
  return "{" + p.Host + " " + p.RemoteAddr + " " + p.URL + " " + p.ContentType + " " + p.Method + " " +
         p.Status + " " + std::to_string(p.StatusCode) + " " + p.Response + " " + DurationText(p.Duration) +
         "}";
}

std::string ClientRequestLine(const LogParams& p) {
  std::string line = Sprintf("client request | Duration=%s | Status=%s | Method=%s | URL=%s", p.Duration,
                             p.Status, p.Method, p.URL);
  if (!p.Response.empty()) line += Sprintf(" | ResponseBody=%s", p.Response);
  if (!p.RemoteAddr.empty()) line += Sprintf(" | RemoteAddr=%s", p.RemoteAddr);
  return line;
}

void DefaultLogger::LogWithCtx(const Context& ctx, Level level, std::string message) {
  tools::DefaultLogger().LogWithCtx(ctx, level, std::move(message));
}

ContextLogger* SharedDefaultLogger() {
  static DefaultLogger logger;
  return &logger;
}

}  // namespace tools::remote
