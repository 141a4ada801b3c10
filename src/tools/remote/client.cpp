#include "tools/remote/client.hpp"

#include "tools/middleware/tracing/tracing.hpp"
#include "tools/tracing/propagation.hpp"
#include "tools/remote/network.hpp"
#include "tools/remote/sniff.hpp"
#include "tools/remote/urls.hpp"
#include "tools/tracing/trace_provider.hpp"

namespace tools::remote {
namespace {

constexpr char kTraceScope[] = "tools/remote";

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The URL without user information, as recorded on spans.
std::string WithoutUserInfo(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto start = scheme + 3;
  const auto end = url.find_first_of("/?#", start);
  const auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

class Service final : public HTTPClientService {
 public:
  explicit Service(RoundTripper transport) : client(std::move(transport)) {}
  Client& GetClient() override { return client; }

  Client client;
};

}  // namespace

Request& Request::SetContext(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

Request& Request::SetHeader(std::string name, std::string value) {
  header_.Set(std::move(name), std::move(value));
  return *this;
}

void Request::ClearBody() {
  encode_ = nullptr;
  bytes_.reset();
  stream_.reset();
}

Request& Request::SetBodyBytes(std::string bytes) {
  ClearBody();
  bytes_ = std::move(bytes);
  return *this;
}

Request& Request::SetBodyStream(std::shared_ptr<Reader> stream) {
  ClearBody();
  stream_ = std::move(stream);
  return *this;
}

Result<Response> Request::Send(std::string_view method, std::string_view url) {
  HTTPRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.header = header_;
  req.ctx = ctx_;

  const std::string content_type(header_.Get("Content-Type").value_or(""));
  if (encode_) {
    const bool xml = Contains(content_type, "xml");
    auto body = encode_(xml);
    if (!body) return Fail(body.error());
    if (content_type.empty()) req.header.Set("Content-Type", "application/json; charset=utf-8");
    req.body_bytes = std::move(*body);
  } else if (bytes_) {
    if (!header_.Has("Content-Type")) req.header.Set("Content-Type", DetectContentType(*bytes_));
    req.body_bytes = *bytes_;
  } else if (stream_) {
    req.body_stream = stream_;
  }

  auto sent = client_.Transport().RoundTrip(req);
  if (!sent) return Fail(sent.error());

  Response resp;
  resp.status_code_ = sent->status_code;
  resp.status_ = std::move(sent->status);
  resp.header_ = std::move(sent->header);
  resp.content_length_ = sent->content_length;
  resp.raw_body_ = std::move(sent->body);
  if (do_not_parse_) return resp;

  // The announced length only sizes the first buffer, and only up to a bound.
  const std::size_t hint =
      resp.content_length_ > 0 ? std::min<std::size_t>(resp.content_length_, 1 << 20) : 0;
  auto bytes = ReadAllFrom(*resp.raw_body_, hint, kMaxReplyBytes);
  // The body is read to its end or failed: closing it can add nothing the
  // caller needs.
  (void)resp.raw_body_->Close();
  if (!bytes) return Fail(Wrap(bytes.error(), "tools remote: reply body"));
  resp.body_ = std::move(*bytes);
  resp.raw_body_ = std::make_unique<BytesReadCloser>(resp.body_);

  const int code = resp.status_code_;
  if (decode_ && code >= 200 && code <= 299 && code != 204) {
    const std::string_view answer_type = resp.header_.Get("Content-Type").value_or("");
    const bool xml = !Contains(answer_type, "json") && Contains(answer_type, "xml");
    if (auto st = decode_(resp.body_, xml); !st) return Fail(st.error());
  }
  return resp;
}

RoundTripper NewTraceTransport(RoundTripper base) {
  return RoundTripper([base = std::move(base)](HTTPRequest& req) -> Result<HTTPResponse> {
    auto [ctx, span] = trace::GetTracerProvider()->GetTracer(kTraceScope).Start(
        req.Ctx(), "HTTP " + req.method, trace::SpanKind::kClient);
    span->SetAttribute("http.method", req.method);
    span->SetAttribute("http.url", WithoutUserInfo(req.url));
    req.ctx = ctx;
    middleware::tracing::HeaderCarrier carrier(req.header);
    trace::GetTextMapPropagator()->Inject(ctx, carrier);

    auto resp = base.RoundTrip(req);
    if (!resp) {
      span->SetError(resp.error().What());
    } else {
      span->SetAttribute("http.status_code", std::to_string(resp->status_code));
      if (resp->status_code >= 400) span->SetError(resp->status);
    }
    span->End();
    return resp;
  });
}

Option WithLogger(LoggerConfig config) {
  return Option([config = std::move(config)](Client& c) { c.SetTransport(NewTransport(c.Transport(), config)); });
}

Option WithTraceInjection() {
  return Option([](Client& c) { c.SetTransport(NewTraceTransport(c.Transport())); });
}

std::shared_ptr<HTTPClientService> NewHTTPClientService(std::initializer_list<Option> options, TimeSource& time) {
  NetworkOptions net;
  net.Proxy = ProxyConfigFromEnvironment();
  Client client(NewNetworkTransport(net, time));
  for (const auto& opt : options) opt.apply(client);
  // Cookies, the overall time limit and the idle pool are properties of the
  // network layer fixed above; no option can change them.
  return std::make_shared<Service>(client.Transport());
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<Client> client = [] {
    NetworkOptions net;
    net.Proxy = ProxyConfigFromEnvironment();
    return std::make_shared<Client>(NewNetworkTransport(net, RealTimeSource()));
  }();
  return client;
}

}  // namespace tools::remote
