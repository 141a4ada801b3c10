#pragma once
// The logging layer of the outbound transport chain: one info line per
// answered request through a context-aware logger, with a table of paths that
// are not logged; and the package's default logger.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tools/logging/logger.hpp"
#include "tools/remote/http.hpp"

namespace tools::remote {

struct SkipPaths {
  // URL paths (query ignored) not logged when the answer's status is 200.
  std::vector<std::string> OKStatus;
  // URL paths never logged.
  std::vector<std::string> AllStatuses;
};

// The data of one logged request.
struct LogParams {
  std::string Host;         // the request's Host override (normally empty)
  std::string RemoteAddr;   // empty for outbound requests
  std::string URL;          // scheme, host, path and query; a password as "xxxxx"
  std::string ContentType;  // the request's "Content-Type"
  std::string Method;
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  // The answer's body with WithResponse (its first kMaxLoggedBody bytes and
  // "..." when it is longer), else empty.
  std::string Response;
  // From sending until the answer's head arrived (the body read of
  // WithResponse not included).
  std::chrono::nanoseconds Duration{0};
};

struct LoggerConfig {
  // Receives the lines (InfolnWithCtx); null switches the layer off. Must
  // outlive the transport.
  ContextLogger* Logger = nullptr;
  // Builds the line; null selects DefaultLogLine.
  std::function<std::string(const LogParams&)> Formatter;
  tools::remote::SkipPaths SkipPaths;
  // Log the answer body: up to kMaxLoggedBody bytes of it are read before the
  // caller gets the answer, which then still reads the whole body.
  bool WithResponse = false;
};

// Bytes of an answer body that WithResponse logs.
inline constexpr std::size_t kMaxLoggedBody = 64 * 1024;

// The logging layer around base. A failed request is not logged; its error is
// wrapped with "tools logger NewTransport RoundTrip failed". A request whose
// path is skipped for its status is not logged. Otherwise one line is logged
// at info level with the request's context (the background context when it
// has none). With WithResponse a body read failure fails the request ("tools
// logger NewTransport ReadAll failed"). With a null Logger base is returned
// unchanged. The layer is immutable and thread-safe.
RoundTripper NewTransport(RoundTripper base, LoggerConfig config);

// The LogParams fields in declaration order, separated by single blanks,
// inside braces.
std::string DefaultLogLine(const LogParams& p);

// The outbound request line: "client request | Duration=<duration> |
// Status=<status> | Method=<method> | URL=<url>", then " | ResponseBody=<body>"
// when a body was logged and " | RemoteAddr=<addr>" when an address is known.
std::string ClientRequestLine(const LogParams& p);

// Writes through the process-wide default logger (tools::DefaultLogger()) at
// the level of each operation. Stateless and thread-safe.
class DefaultLogger final : public ContextLogger {
 public:
  void LogWithCtx(const Context& ctx, Level level, std::string message) override;
};

// A process-wide instance of DefaultLogger.
ContextLogger* SharedDefaultLogger();

}  // namespace tools::remote
