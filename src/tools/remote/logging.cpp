/*
 * Puts a logging step around a transport. The call goes to the base first, and an answer that the
 * skip table does not match is turned into a LogParams, formatted and handed to the logger. When
 * bodies are logged, part of the answer is read ahead, so the caller gets a replacement body that
 * yields the same bytes again. The skip table and the configuration are built once and only read
 * while requests run.
 */
#include "tools/remote/logging.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "tools/text/format.hpp"
#include "tools/remote/urls.hpp"

namespace tools::remote {
namespace {

// The bytes already read, then the rest of the stream.
class PrefixedBody final : public ReadCloser {
 public:
  PrefixedBody(std::string prefix, std::unique_ptr<ReadCloser> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ < prefix_.size()) {
      // One call never mixes the two sources: with 3 prefix bytes left and n = 10 it returns 3,
      // and the next call goes on to rest_.
      const std::size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }
  Error Close() override { return rest_->Close(); }

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  std::unique_ptr<ReadCloser> rest_;
};

// Reads up to limit bytes of r (fewer only at its end).
Result<std::string> ReadPrefix(Reader& r, std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t used = 0;
  while (used < limit) {
    auto n = r.Read(out.data() + used, limit - used);
    if (!n) return Fail(n.error());
    // A short read only means another round; zero bytes mark the end of the stream.
    if (*n == 0) break;
    used += *n;
  }
  out.resize(used);
  return out;
}

}  // namespace

RoundTripper NewTransport(RoundTripper base, LoggerConfig config) {
  if (!config.Logger) return base;
  // Path -> 0 (never logged) or the one status that is not logged.
  auto skip = std::make_shared<std::map<std::string, int, std::less<>>>();
  for (const auto& p : config.SkipPaths.AllStatuses) (*skip)[p] = 0;
  // Runs after the loop above so that a path in both lists ends up with 200 instead of 0: it is
  // skipped at 200 but logged at 500.
  for (const auto& p : config.SkipPaths.OKStatus) (*skip)[p] = 200;
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));

  return RoundTripper([base = std::move(base), skip, cfg](HTTPRequest& req) -> Result<HTTPResponse> {
    const auto start = std::chrono::steady_clock::now();
    auto resp = base.RoundTrip(req);
    if (!resp) return Fail(Wrap(resp.error(), "tools logger NewTransport RoundTrip failed"));

    // A URL that does not parse leaves the path empty, so the request is skipped only if the table
    // lists an empty path.
    std::string path;
    if (auto parts = ParseURL(req.url)) path = parts->path;
    if (auto it = skip->find(path); it != skip->end() && (it->second == 0 || it->second == resp->status_code))
      return resp;

    LogParams p;
    p.Host = req.host;
    p.URL = RedactedURL(req.url);
    p.ContentType = std::string(req.header.Get("Content-Type").value_or(""));
    p.Method = req.method;
    p.Status = resp->status;
    p.StatusCode = resp->status_code;
    p.Duration = std::chrono::steady_clock::now() - start;

    if (cfg->WithResponse) {
      // One byte more than is logged tells whether the body goes on.
      auto bytes = ReadPrefix(*resp->body, kMaxLoggedBody + 1);
      if (!bytes) {
        (void)resp->body->Close();  // the read error is the one to report
        return Fail(Wrap(bytes.error(), "tools logger NewTransport ReadAll failed"));
      }
      if (bytes->size() <= kMaxLoggedBody) {
        // The whole body is in memory, so the source can be closed now; a failed close fails the
        // request before a line is logged.
        if (Error err = resp->body->Close()) return Fail(Wrap(err, "tools logger NewTransport Close failed"));
        p.Response = *bytes;
        resp->body = std::make_unique<BytesReadCloser>(std::move(*bytes));
      } else {
        // The text is copied out before bytes is moved on the next line. The source stays open
        // inside the new body, and the caller's Close reaches it.
        p.Response = bytes->substr(0, kMaxLoggedBody) + "...";
        resp->body = std::make_unique<PrefixedBody>(std::move(*bytes), std::move(resp->body));
      }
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
  // Created on the first call, which C++ makes thread-safe; callers get a borrowed pointer and
  // must not delete it.
  static DefaultLogger logger;
  return &logger;
}

}  // namespace tools::remote
