/*
 * Talks to the discovery service over HTTP and turns its answers into bools, Errors and Results.
 * The sending methods build a URL with Endpoint, issue one request bound to ctx through http_, and
 * look at the status only after the send itself has succeeded. Register and Deregister take the
 * service address from the caller; the others use config_.DiscoveryAddress, which NewClient has
 * already checked. The Codec at the end writes the body that Register posts.
 */
#include "tools/remote/discovery-client/client.hpp"

#include <stdexcept>

#include "tools/text/format.hpp"
#include "tools/remote/urls.hpp"

namespace tools::remote::discovery_client {

// Heartbeat returns this value and the next one unwrapped, so a caller can tell them apart by
// comparison; its transport failures are wrapped and match neither.
const Error ErrServiceNotRegistered = Error::New("service not registered");
const Error ErrHeartbeatFailed = Error::New("heartbeat failed");
const Error ErrEmptyServiceName = Error::New("empty service name");

namespace {

constexpr char kRegisterPath[] = "/api/module/v1/discovery";
// Ends in a slash because an id or a name is appended by plain concatenation: id 42 gives
// "/api/module/v1/discovery/42". The other two paths need no slash, as nothing is concatenated to
// them.
constexpr char kModulePath[] = "/api/module/v1/discovery/";
constexpr char kDiscoveryPath[] = "/api/v1/discovery";

// address with its path replaced; an address that is not a URL is a
// configuration error.
std::string Endpoint(const std::string& address, std::string_view path,
                     std::optional<std::string> raw_query = std::nullopt) {
  auto url = WithPath(address, path, std::move(raw_query));
  if (!url) throw std::invalid_argument(address);
  return *url;
}

// The methods only read the three members and keep request and answer in locals, so concurrent
// calls share no changing state here.
class client final : public Interface {
 public:
  client(std::shared_ptr<HTTPClientService> http, Config config, ContextLogger* logger)
      : http_(std::move(http)), config_(std::move(config)), logger_(logger) {}

  std::pair<bool, std::uint64_t> Register(const Context& ctx, const std::string& address,
                                          const RoleModel* role_model) override {
    const std::string url = Endpoint(address, kRegisterPath);
    logger_->DebugfWithCtx(ctx, "tools: Trying to register in service discovery with url: %s", url);
    // Filled by position, so this order must follow the members of Request. Config orders its own
    // members differently, and swapped strings would still compile.
    Request body{config_.FrontURL, config_.BackURL, config_.Version, config_.Name,
                 config_.DisplayName, config_.Type,  std::nullopt};
    if (role_model) body.RoleModel = *role_model;
    // UUID starts at 0 and stays so when the answer is not decoded, as with a 500.
    Response answer;
    // SetResult makes decoding part of the call: a 200 with an empty body comes back as a failure,
    // not as a response.
    auto resp = http_->GetClient()
                    .R()
                    .SetContext(ctx)
                    .SetHeader("Content-Type", "application/json")
                    .SetBody(body)
                    .SetResult(&answer)
                    .Post(url);
    if (!resp) {
      logger_->ErrorfWithCtx(ctx, "tools discovery_client client Register Post failed: %s", resp.error());
      return {false, 0};
    }
    // The two values are independent: a 201 with {"uuid":7} gives {false, 7}.
    return {resp->StatusCode() == 200, answer.UUID};
  }

  bool Deregister(const Context& ctx, const std::string& address, std::uint64_t id) override {
    const std::string url = Endpoint(address, kModulePath + std::to_string(id));
    auto resp = http_->GetClient().R().SetContext(ctx).SetHeader("Content-Type", "application/json").Delete(url);
    if (!resp) {
      logger_->ErrorfWithCtx(ctx, "tools discovery_client client Deregister Delete failed: %s", resp.error());
      return false;
    }
    if (resp->StatusCode() != 200)
      logger_->WarningfWithCtx(
          ctx, "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected response status: %s",
          resp->Status());
    return true;
  }

  Error Heartbeat(const Context& ctx) override {
    const std::string url = Endpoint(config_.DiscoveryAddress, kModulePath + config_.Name);
    // Sent without a body, hence without the Content-Type header the registration calls set.
    auto resp = http_->GetClient().R().SetContext(ctx).Put(url);
    if (!resp) return Wrap(resp.error(), "tools discovery_client client heartbeat Put failed");
    switch (resp->StatusCode()) {
      case 200:
        return {};
      case 400:
      case 404:
        return ErrServiceNotRegistered;
      default:
        return ErrHeartbeatFailed;
    }
  }

  // Only the status counts; no result is set, so the body is not decoded. JoinPath cleans the
  // name: "a/./b/../file-storage" asks for "/api/v1/discovery/a/file-storage".
  bool HealthCheck(const Context& ctx, const std::string& name) override {
    const std::string url = Endpoint(config_.DiscoveryAddress, JoinPath(kDiscoveryPath, name));
    auto resp = http_->GetClient().R().SetContext(ctx).Get(url);
    if (!resp) {
      logger_->WarningfWithCtx(ctx, "tools discovery_client client HealthCheck(%s) failed during request discovery: %v",
                               name, resp.error());
      return false;
    }
    return resp->StatusCode() == 200;
  }

  bool HealthCheckMe(const Context& ctx) override { return HealthCheck(ctx, config_.Name); }

  Result<ResponseDiscovery> Discovery(const Context& ctx, const std::string& name) override {
    // Refused before a URL is built, so nothing is sent.
    if (name.empty()) return Fail(ErrEmptyServiceName);
    const std::string url = Endpoint(config_.DiscoveryAddress, JoinPath(kDiscoveryPath, name));
    ResponseDiscovery out;
    auto resp = http_->GetClient().R().SetContext(ctx).SetResult(&out).Get(url);
    // Covers a 200 whose body does not decode as well as a failed connection.
    if (!resp) return Fail(Wrap(resp.error(), "tools discovery_client Discovery Get failed"));
    if (resp->StatusCode() != 200)
      return Fail(Error::New(
          Sprintf("tools discovery_client Discovery failed: unexpected response status: %s", resp->Status())));
    return out;
  }

  Result<ResponseDiscoveryList> DiscoveryList(const Context& ctx, const RequestList& list) override {
    // The query already present in the configured address is the starting point, and the list
    // parameters are added to it. With "?z=last&a=first" and Limit 5 the request carries a, limit
    // and z.
    auto base_query = RawQueryOf(config_.DiscoveryAddress);
    if (!base_query) throw std::invalid_argument(config_.DiscoveryAddress);
    Values q = ParseQuery(*base_query);
    // Three states: unset sends nothing, while false is sent as "false". push_back adds to a key
    // that the address already has instead of replacing its value.
    if (list.HasFrontUrl) q["has_front_url"].push_back(*list.HasFrontUrl ? "true" : "false");
    if (list.Limit != 0) q["limit"].push_back(std::to_string(list.Limit));
    if (list.Offset != 0) q["offset"].push_back(std::to_string(list.Offset));
    if (!list.OrderBy.empty()) q["order_by"].push_back(list.OrderBy);
    if (!list.OrderDirection.empty()) q["order_direction"].push_back(list.OrderDirection);
    // Several types become a repeated key, as in type=plugin_db&type=plugin+file.
    for (const auto& t : list.Type) q["type"].push_back(t);
    const std::string url = Endpoint(config_.DiscoveryAddress, kDiscoveryPath, EncodeQuery(q));
    ResponseDiscoveryList out;
    auto resp = http_->GetClient().R().SetContext(ctx).SetResult(&out).Get(url);
    if (!resp) return Fail(Wrap(resp.error(), "tools discovery_client client DiscoveryList Get failed"));
    if (resp->StatusCode() != 200)
      return Fail(Error::New(Sprintf("tools discovery_client client DiscoveryList failed: unexpected response status: %s",
                                     resp->Status())));
    return out;
  }

  Result<std::string> GetGeneralMetrics(const Context& ctx) override {
    const std::string url = Endpoint(config_.DiscoveryAddress, "/metrics");
    // The metrics are not JSON, so the body is left as a raw stream that this method must read and
    // close itself.
    auto resp = http_->GetClient().R().SetContext(ctx).SetDoNotParseResponse(true).Get(url);
    if (!resp) return Fail(Wrap(resp.error(), "tools discovery_client GetMetrics Get failed"));
    auto body = resp->TakeRawBody();
    if (resp->StatusCode() != 200) {
      (void)body->Close();  // the status is the error to report
      return Fail(Error::New(
          Sprintf("tools discovery_client GetMetrics failed: unexpected response status: %s", resp->Status())));
    }
    auto bytes = ReadAllFrom(*body);
    (void)body->Close();  // read to its end or failed: nothing more to learn
    if (!bytes) return Fail(Wrap(bytes.error(), "tools discovery_client GetMetrics ReadAll failed"));
    return std::move(*bytes);
  }

 private:
  std::shared_ptr<HTTPClientService> http_;
  // Const, so the address checked by NewClient stays the one in use.
  const Config config_;
  ContextLogger* logger_;
};

}  // namespace

ClientOption ClientWithLogger(ContextLogger* logger) {
  return [logger](ClientOptions& o) { o.logger = logger; };
}

std::shared_ptr<Interface> NewClient(std::shared_ptr<HTTPClientService> http, Config config,
                                     std::initializer_list<ClientOption> options) {
  if (!http) throw std::invalid_argument("is nil!");
  // The result is dropped; the call only tests that the address parses as a URL, before the first
  // request needs it.
  if (!WithPath(config.DiscoveryAddress, "")) throw std::invalid_argument(config.DiscoveryAddress);
  // The default comes first and the options run in order, so the last one wins. The null check has
  // to follow them, since an option can store null.
  ClientOptions o{SharedDefaultLogger()};
  for (const auto& opt : options) opt(o);
  if (!o.logger) throw std::invalid_argument("is nil!");
  return std::make_shared<client>(std::move(http), std::move(config), o.logger);
}

}  // namespace tools::remote::discovery_client

namespace tools::json {

Status Codec<remote::discovery_client::Request>::Append(std::string& out,
                                                        const remote::discovery_client::Request& v) {
  out += "{\"front_url\":";
  AppendString(out, v.FrontURL);
  out += ",\"back_url\":";
  AppendString(out, v.BackURL);
  out += ",\"version\":";
  AppendString(out, v.Version);
  out += ",\"name\":";
  AppendString(out, v.Name);
  out += ",\"display_name\":";
  AppendString(out, v.DisplayName);
  out += ",\"type\":";
  AppendString(out, v.Type);
  // Without a role model the key is absent, not null.
  if (v.RoleModel) {
    out += ",\"role_model\":";
    // On failure out is left with an unclosed object, so the caller must not send it.
    if (auto st = AppendValue(out, *v.RoleModel); !st) return st;
  }
  out += '}';
  return {};
}

}  // namespace tools::json
