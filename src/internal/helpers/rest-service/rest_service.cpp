/*
 * Reads a request body into one parsed JSON value, judges single validation rules, and writes the
 * JSON answer for an error. A body has to pass the size cap and an emptiness test before it is
 * parsed, and a callback then fills the caller's record from the value. Failures travel back as
 * Error values, except an unknown rule or a bad rule number, which throws. The answer is chosen by
 * searching the error chain for a ServiceError, so wrapping on the way up does not change the
 * status.
 */
#include "internal/helpers/rest-service/rest_service.hpp"

#include "tools/text/format.hpp"

#include <stdexcept>

#include "tools/tracing/trace.hpp"
#include "tools/text/utf8.hpp"
#include "tools/web/http.hpp"

namespace internal::rest_service {

namespace se = ::tools::server_errors;

namespace {

// Without a span the result is 32 zeros, so traceID keeps its usual width and is present in each
// ServiceError answer.
std::string TraceIdOf(const ::tools::Context& ctx) {
  if (auto span = ctx.Span()) return span->Context().trace_id.Hex();
  return std::string(32, '0');
}

// Text that is not a number and a number out of range both end as std::invalid_argument, so
// callers see one exception type.
double ParamNumber(std::string_view param) {
  try {
    return std::stod(std::string(param));
  } catch (const std::exception&) {
    throw std::invalid_argument("bad validation rule parameter: " + std::string(param));
  }
}

}  // namespace

// Both patterns are compiled once here and only read afterwards. Their + makes empty text fail
// even without a "required" rule.
Service::Service(::tools::ContextLogger& logger)
    : logger_(logger), username_("^[a-zA-Z0-9._]+$"), password_("^[a-zA-Z0-9!$#%@]+$") {}

bool Service::CheckString(std::string_view rule, std::string_view param, const std::string& value) const {
  if (rule == "required") return !value.empty();
  // Length is counted in code points, not bytes: a single two-byte letter counts as 1, so it
  // passes gt=0 and fails gt=1.
  if (rule == "gt") return static_cast<double>(::tools::utf8::CodePoints(value)) > ParamNumber(param);
  if (rule == "username-custom") return std::regex_match(value, username_);
  if (rule == "password-custom") return std::regex_match(value, password_);
  throw std::invalid_argument("unknown validation rule: " + std::string(rule));
}

bool Service::CheckNumber(std::string_view rule, std::string_view param, double value) const {
  if (rule == "required") return value != 0;
  if (rule == "gt") return value > ParamNumber(param);
  // Text-only rules fail on a number instead of throwing, so the field is reported as invalid.
  if (rule == "username-custom" || rule == "password-custom") return false;
  throw std::invalid_argument("unknown validation rule: " + std::string(rule));
}

Error Service::DecodeBody(::tools::web::Ctx& c,
                          const std::function<::tools::Status(const ::tools::json::Any&)>& read) const {
  if (!c.Req().body) return Error::New("invalid request");
  auto too_large = [] {
    return se::NewServiceError(se::kRequestEntityTooLarge, "Request entity too large",
                               ::tools::Sprintf("request body is larger than %d bytes", kMaxJsonBody), 413);
  };
  // An announced length over the cap is refused before a byte is read.
  if (c.Req().content_length && *c.Req().content_length > kMaxJsonBody) return too_large();
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = c.Req().body->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    // Tested before the append, so body never grows past the cap. This also covers bodies that
    // announce no length.
    if (body.size() + *n > kMaxJsonBody) return too_large();
    body.append(buf, *n);
  }
  // An empty body is the end of input before the first value.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Error::New("EOF");
  // Declared before the parsed value that uses it, so it is destroyed after that value.
  boost::json::monotonic_resource arena;
  // One value is read, as a stream decoder reads it: what follows is ignored.
  auto parsed = ::tools::json::ParseFirst(body, &arena);
  if (!parsed) return parsed.error();
  // The callback has to take what it needs here, while the parsed value and its arena still exist.
  if (auto st = read(*parsed); !st) return st.error();
  return {};
}

Error Service::ValidationFailed(std::map<std::string, se::ValidationErrorField> failed) const {
  auto e = std::make_shared<se::ServiceError>();
  e->Type = se::kValidationError;
  e->Title = "Validation request error";
  e->Message = "validation error";
  e->HttpCode = 400;
  e->Errors = std::move(failed);
  return Error(std::move(e));
}

void Service::ResponseError(::tools::web::Ctx& c, const Error& err) const {
  logger_.ErrorfWithCtx(c.Context(), "rest-service ResponseError: %v", err);
  std::string body;
  int status;
  // The search looks through wrappers, so a ServiceError several levels down still sets status and
  // body.
  if (const auto* e = ::tools::As<se::ServiceError>(err)) {
    using ::tools::json::AppendString;
    status = e->HttpCode;
    body += "{\"code\":";
    AppendString(body, e->Type);
    body += ",\"httpCode\":";
    ::tools::json::AppendInt(body, e->HttpCode);
    body += ",\"title\":";
    AppendString(body, e->Title);
    body += ",\"message\":";
    AppendString(body, e->Message);
    if (e->SourceError) {
      if (std::string text = e->SourceError.What(); !text.empty()) {
        body += ",\"error\":";
        AppendString(body, text);
      }
    }
    if (e->Errors) {
      body += ",\"errors\":{";
      bool first = true;
      // The map iterates in path order, which keeps the errors object in the same order for the
      // same failures.
      for (const auto& [path, f] : *e->Errors) {
        if (!first) body += ',';
        first = false;
        AppendString(body, path);
        body += ":{\"key\":";
        AppendString(body, f.Key);
        body += ",\"condition\":";
        AppendString(body, f.Condition);
        body += '}';
      }
      body += '}';
    }
    body += ",\"traceID\":";
    AppendString(body, TraceIdOf(c.Context()));
    body += '}';
  } else {
    // The cause of an unhandled error is not described on the wire.
    status = 500;
    body =
        "{\"code\":\"internal server error\",\"Title\":\"Internal server error\",\"Message\":\"unhandled server "
        "error\",\"HttpCode\":500,\"SourceError\":{},\"Errors\":null}";
  }
  c.JSON(status, body);
  c.Abort();
}

}  // namespace internal::rest_service
