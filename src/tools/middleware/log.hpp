#pragma once
// Request logging and panic recovery links of the HTTP middleware chain.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/logging/logger.hpp"
#include "tools/logging/system-logger/writer.hpp"
#include "tools/web/router.hpp"

namespace tools::middleware {

// The facts about one finished request.
struct LogParams {
  web::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;
  std::string Method;
  std::string Path;          // path, then "?" and the raw query when there is one
  std::string ErrorMessage;  // the request's attached errors, rendered; empty when none
  std::int64_t BodySize = -1;
  std::map<std::string, std::any, std::less<>>* Keys = nullptr;
  std::string ResponseBody;  // only with WithResponse
};

struct LoggerConfig {
  // InfolnWithCtx and ErrorlnWithCtx are used; must outlive the middleware.
  ContextLogger* Logger = nullptr;
  // Builds the line; when absent a default rendering of the whole record is used.
  std::function<std::string(const LogParams&)> Formatter;
  // Request paths (query ignored) that are never logged.
  std::vector<std::string> SkipPaths;
  // Copy the response body into the line (held in memory until the request ends).
  bool WithResponse = false;
  // Path prefixes ("/swagger/") whose requests are never logged; their
  // responses are not copied either.
  std::vector<std::string> SkipPrefixes;
};

// One line per finished request: at error level when errors are attached to
// the request, at info level otherwise (whatever the status).
web::HandlerFunc LogMiddleware(LoggerConfig config);

// A response writer that copies everything passed through Write (not
// WriteString) into a buffer before writing it to the wrapped writer.
class BodyWriter final : public web::ResponseWriter {
 public:
  explicit BodyWriter(web::ResponseWriter& wrapped) : ResponseWriter_(wrapped) {}
  web::Headers& Header() override { return ResponseWriter_.Header(); }
  void WriteHeader(int s) override { ResponseWriter_.WriteHeader(s); }
  void WriteHeaderNow() override { ResponseWriter_.WriteHeaderNow(); }
  Result<std::size_t> Write(std::string_view data) override;
  Result<std::size_t> WriteString(std::string_view data) override { return ResponseWriter_.WriteString(data); }
  Error Flush() override { return ResponseWriter_.Flush(); }
  int Status() const override { return ResponseWriter_.Status(); }
  std::int64_t Size() const override { return ResponseWriter_.Size(); }
  const std::string& Body() const { return buffer_; }

 private:
  web::ResponseWriter& ResponseWriter_;
  std::string buffer_;
};

// The client address: X-Forwarded-For (first address), X-Real-IP, then the peer.
std::string ClientIP(const web::Request& req);

// Catches an exception escaping the rest of the chain. A broken connection
// (the text holds "broken pipe" or "connection reset by peer") is reported
// with the request dump, attached to the request as an error, and not answered;
// anything else is reported with a stack and handed to `answer`. Reports go to
// `out` as one text with a red-prefixed date stamp.
web::HandlerFunc CustomRecoveryWithWriter(std::shared_ptr<logging::Writer> out,
                                          std::function<void(web::Ctx&, const std::string&)> answer);

}  // namespace tools::middleware
