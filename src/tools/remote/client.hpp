#pragma once
// The one outbound HTTP client of the process: a request builder over a
// replaceable transport chain (trace layer, logging layer, network).
//
//   auto svc = NewHTTPClientService({WithLogger(cfg), WithTraceInjection()});
//   Meta meta;
//   auto resp = svc->GetClient().R()
//                   .SetContext(ctx)
//                   .SetHeader("Module-Name", "file-xml")
//                   .SetResult(&meta)
//                   .Send("GET", url);
//
// The client and its service are thread-safe; a request builder and a
// response belong to one task.

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/io/io.hpp"
#include "tools/json/codec.hpp"
#include "tools/remote/http.hpp"
#include "tools/remote/logging.hpp"
#include "tools/concurrency/time_source.hpp"

namespace tools::remote {

// XML form of a record, for bodies and results whose content type names XML.
// Specialise for a record that has one:
//   static Result<std::string> Marshal(const T&);
//   static Status Unmarshal(std::string_view text, T&);
// A record without a specialisation fails such a request with an error.
template <class T>
struct XmlCodec;

class Client;

// Largest answer body the client reads into memory (answers read as a stream
// have no such bound).
inline constexpr std::size_t kMaxReplyBytes = 32u << 20;

// The answer to one sent request. Not thread-safe.
class Response {
 public:
  int StatusCode() const { return status_code_; }
  // "200 OK".
  const std::string& Status() const { return status_; }
  const web::Headers& Header() const { return header_; }
  // The announced length; -1 when the answer announced none.
  std::int64_t ContentLength() const { return content_length_; }
  // The body bytes read by the client (empty when automatic reading was off).
  const std::string& Body() const { return body_; }
  // The body as a stream: a replay of Body(), or the network stream itself when
  // automatic reading was off. Null once taken.
  ReadCloser* RawBody() const { return raw_body_.get(); }
  std::unique_ptr<ReadCloser> TakeRawBody() { return std::move(raw_body_); }

 private:
  friend class Request;
  int status_code_ = 0;
  std::string status_;
  web::Headers header_;
  std::int64_t content_length_ = -1;
  std::string body_;
  std::unique_ptr<ReadCloser> raw_body_;
};

// Builds and sends one request. Setters return the builder for chaining.
class Request {
 public:
  explicit Request(const Client& client) : client_(client) {}

  // Its end cancels the request (also while the body is read); its span is the
  // parent of the request's client span.
  Request& SetContext(Context ctx);
  // Replaces any value of the header; an empty value is sent as it is.
  Request& SetHeader(std::string name, std::string value);
  Request& SetContentType(std::string content_type) { return SetHeader("Content-Type", std::move(content_type)); }

  // The body from a record: XML when the content type set contains "xml",
  // otherwise JSON (content type "application/json; charset=utf-8" when none is
  // set). Encoded when the request is sent.
  template <class T>
  Request& SetBody(const T& record) {
    ClearBody();
    encode_ = [record](bool xml) -> Result<std::string> {
      if (xml) {
        if constexpr (requires(const T& r) { XmlCodec<T>::Marshal(r); })
          return XmlCodec<T>::Marshal(record);
        else
          return Fail(Error::New("tools remote: the record has no XML form"));
      }
      return json::Marshal(record);
    };
    return *this;
  }
  // Raw bytes, sent as they are; without a content type one is guessed from
  // the bytes (DetectContentType).
  Request& SetBodyBytes(std::string bytes);
  // A stream sent while it is read, with no length in advance; not replayable.
  Request& SetBodyStream(std::shared_ptr<Reader> stream);

  // For an answer with status 200 to 299 other than 204, the body is decoded
  // into *out: as XML when the answer's content type contains "xml", else as
  // JSON. A body that does not decode (an empty one included) fails the call.
  // *out must outlive Send.
  template <class T>
  Request& SetResult(T* out) {
    decode_ = [out](std::string_view body, bool xml) -> Status {
      if (xml) {
        if constexpr (requires(std::string_view s, T& r) { XmlCodec<T>::Unmarshal(s, r); })
          return XmlCodec<T>::Unmarshal(body, *out);
        else
          return Fail(Error::New("tools remote: the record has no XML form"));
      }
      auto v = json::Unmarshal<T>(body);
      if (!v) return Fail(v.error());
      *out = std::move(*v);
      return {};
    };
    return *this;
  }

  // With true the body is not read by the client: the caller gets the network
  // stream (Response::TakeRawBody) and no result is decoded. Otherwise the
  // whole body is read into memory once the head has arrived: a body of more
  // than kMaxReplyBytes fails the call.
  Request& SetDoNotParseResponse(bool on) {
    do_not_parse_ = on;
    return *this;
  }

  // Sends the request. Fails on a transport failure (wrapped by the transport
  // layers), a body that cannot be encoded, read or decoded. Answers of every
  // status are returned as answers.
  Result<Response> Send(std::string_view method, std::string_view url);
  Result<Response> Get(std::string_view url) { return Send("GET", url); }
  Result<Response> Post(std::string_view url) { return Send("POST", url); }
  Result<Response> Put(std::string_view url) { return Send("PUT", url); }
  Result<Response> Delete(std::string_view url) { return Send("DELETE", url); }

 private:
  void ClearBody();

  const Client& client_;
  std::optional<Context> ctx_;
  web::Headers header_;
  std::function<Result<std::string>(bool xml)> encode_;
  std::optional<std::string> bytes_;
  std::shared_ptr<Reader> stream_;
  std::function<Status(std::string_view body, bool xml)> decode_;
  bool do_not_parse_ = false;
};

// The request-building client over a transport chain. Thread-safe once built.
class Client {
 public:
  explicit Client(RoundTripper transport) : transport_(std::move(transport)) {}

  Request R() const { return Request(*this); }

  const RoundTripper& Transport() const { return transport_; }
  // For options while the client is being built; not thread-safe.
  void SetTransport(RoundTripper transport) { transport_ = std::move(transport); }

 private:
  RoundTripper transport_;
};

// Changes the client while it is being built.
using optionFunc = std::function<void(Client&)>;

class Option {
 public:
  Option(optionFunc fn) : fn_(std::move(fn)) {}  // NOLINT: adapts a plain function
  void apply(Client& client) const { fn_(client); }

 private:
  optionFunc fn_;
};

// Wraps the client's transport T in NewTransport(T, config).
Option WithLogger(LoggerConfig config);
// Wraps the client's transport T in the trace layer: per request a client span
// ("HTTP <method>", scope "tools/remote") child of the request context's span,
// the trace context and baggage written into the request headers by the
// process-wide propagator, "http.method", "http.url" and "http.status_code"
// recorded on the span, which ends when the answer's head has arrived.
Option WithTraceInjection();
// The trace layer itself.
RoundTripper NewTraceTransport(RoundTripper base);

class HTTPClientService {
 public:
  virtual ~HTTPClientService() = default;
  // The shared client; lives as long as the service.
  virtual Client& GetClient() = 0;
};

// A client on a network transport (NewNetworkTransport with proxies from the
// environment, at most 100 idle kept-alive connections per host and in all,
// idle connections closed after 90 s, no cookies, no overall time limit per
// request), with the options applied in order: each option wraps the transport
// the previous one left, so the last option is the outermost layer. Idle
// connections are timed on time, which must outlive the service.
std::shared_ptr<HTTPClientService> NewHTTPClientService(std::initializer_list<Option> options = {},
                                                        TimeSource& time = RealTimeSource());

// The library's shared default client: the network transport above with no
// layers (no logging, no tracing), on the real time source. Built on first
// use; thread-safe.
std::shared_ptr<Client> DefaultClient();

}  // namespace tools::remote
