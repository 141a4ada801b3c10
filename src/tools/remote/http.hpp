#pragma once
// The outgoing request and incoming response that pass through the outbound
// transport chain, and the transport layer type itself.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"
#include "tools/web/http.hpp"

namespace tools::remote {

// One outgoing request. Layers may change it (add headers, replace the
// context) before passing it on. Not thread-safe.
struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute: scheme, host, path and query
  std::string host;    // Host header override; normally empty
  web::Headers header;
  // The request context: its end cancels the request at once, also while the
  // body is read; its span is the parent of the client span. Absent when the
  // caller attached none.
  std::optional<Context> ctx;
  // The body: bytes (sent with their length), or a stream (sent while it is
  // read, with no length in advance, not replayable), or neither.
  std::optional<std::string> body_bytes;
  std::shared_ptr<Reader> body_stream;

  // The request context, or the background context when there is none.
  Context Ctx() const { return ctx ? *ctx : Context::Background(); }
};

// The head of an answer and its body as a stream. The body is never null; the
// receiver reads and closes it (destroying it also releases the connection).
struct HTTPResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  web::Headers header;
  std::int64_t content_length = -1;  // -1 when the answer announced none
  std::unique_ptr<ReadCloser> body;
};

// One layer of the transport chain: a function from an outgoing request to the
// answer's head, or a transport failure (connection, TLS, cancellation, a body
// stream that failed). Answers of any status are answers, not failures.
class RoundTripper {
 public:
  using Func = std::function<Result<HTTPResponse>(HTTPRequest&)>;

  RoundTripper() = default;
  RoundTripper(Func fn) : fn_(std::move(fn)) {}  // NOLINT: adapts a plain function

  Result<HTTPResponse> RoundTrip(HTTPRequest& req) const { return fn_(req); }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  Func fn_;
};

// A transport failure of one request: `Get "http://host/path": cause`.
// Unwraps to the cause (a context's ErrCanceled, a body stream's error, or the
// network failure).
class URLError final : public ErrorImpl {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Text() const override;
  std::string OwnMessage() const override;
  std::vector<Error> Unwrap() const override { return {err_}; }

  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }

 private:
  std::string op_, url_;
  Error err_;
};

// "Get" for "GET": the method as it names a failed operation.
std::string MethodOp(std::string_view method);

// A body held in memory, read from the start. Not thread-safe.
class BytesReadCloser final : public ReadCloser {
 public:
  explicit BytesReadCloser(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace tools::remote
