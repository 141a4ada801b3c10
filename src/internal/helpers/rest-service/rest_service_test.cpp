/*
 * Checks the service from the outside: errors are turned into recorded HTTP answers, and bodies,
 * path parameters and records are run through binding and validation. The fixture holds one
 * service with a recording logger, and its helper plays an error through a fresh request and
 * writer. Tests of failing binds pass the resulting error to that helper, so they cover both the
 * error text and the status a client would see. Small record types stand for the cases the
 * templates tell apart: no rules, plain rules and nested records.
 */
#include "internal/helpers/rest-service/rest_service.hpp"

#include <gtest/gtest.h>

#include "tools/testing/logger.hpp"
#include "tools/tracing/trace.hpp"
#include "tools/web/testing.hpp"

namespace internal::rest_service {
namespace {

namespace web = ::tools::web;
using ::tools::Context;
using ::tools::Error;

// Has JSON fields but no kBindings, so Bind fills it from a body and Validate lets it pass
// untouched.
struct Item {
  std::string Name;
  static constexpr auto kFields = std::make_tuple(::tools::json::Field("name", &Item::Name));
};

struct IdUri {
  std::string Id;
  static constexpr auto kBindings = std::make_tuple(Bind("id", "id", "required,gt=0", &IdUri::Id));
};
// Nests one bound record in another. The outer binding's name becomes the path prefix, giving
// "IdUri.id", while its empty uri and rules are not consulted because the field is itself a bound
// record.
struct PageUri {
  IdUri Archive;
  std::string Page;
  static constexpr auto kBindings = std::make_tuple(Bind("IdUri", "", "", &PageUri::Archive),
                                                    Bind("page_name", "page_name", "required,gt=0", &PageUri::Page));
};
// Pairs a text rule with a number rule, so both CheckString and CheckNumber are reached through
// Validate. Neither field names a path parameter.
struct Login {
  std::string User;
  std::int64_t Age = 0;
  static constexpr auto kBindings = std::make_tuple(Bind("user", "", "username-custom", &Login::User),
                                                    Bind("age", "", "gt=17", &Login::Age));
};

class RestServiceTest : public ::testing::Test {
 protected:
  struct Answer {
    int status;
    std::string body;
    bool aborted;
  };
  // Each call builds its own request, writer and context, so the answer holds only what this error
  // produced. The default context has no span, which gives the all-zero traceID in the expected
  // bodies.
  Answer Respond(const Error& err, Context ctx = Context()) {
    web::TestRequest r("POST", "/x");
    web::RecordingWriter w;
    web::Ctx c(r.req, w, ctx);
    service.ResponseError(c, err);
    return {w.Status(), w.body, c.IsAborted()};
  }
  ::tools::testing::RecordingLogger log;
  // Declared after the logger because the service keeps a reference to it: members are built in
  // order and destroyed in reverse.
  Service service{log};
};

TEST_F(RestServiceTest, ServiceErrorFoundDeepInTheChainIsAnsweredWithItsBody) {
  namespace se = ::tools::server_errors;
  // Three wrappers surround the ServiceError, which has a source error of its own. The source text
  // appears as "error" in the body, while the prefixes c, b and a reach only the log.
  Error err = ::tools::Wrap(
      ::tools::Wrap(::tools::Wrap(se::BadRequest("byteValue len is 0", Error::New("file is empty")), "a"), "b"), "c");
  auto a = Respond(err);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "{\"code\":\"bad request\",\"httpCode\":400,\"title\":\"Bad request\",\"message\":\"byteValue len is "
            "0\",\"error\":\"file is empty\",\"traceID\":\"00000000000000000000000000000000\"}");
  EXPECT_TRUE(a.aborted);
  const auto lines = log.Texts();
  ASSERT_EQ(lines.size(), 1u);
  // Finding the text at position 0 with rfind is a prefix test, so the rest of the log line may
  // vary.
  EXPECT_EQ(lines[0].rfind("error rest-service ResponseError: c: b: a: [bad request]", 0), 0u);
}

TEST_F(RestServiceTest, PlainErrorGetsTheFixed500Body) {
  auto a = Respond(Error::New("boom"));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body,
            "{\"code\":\"internal server error\",\"Title\":\"Internal server error\",\"Message\":\"unhandled server "
            "error\",\"HttpCode\":500,\"SourceError\":{},\"Errors\":null}");
}

TEST_F(RestServiceTest, TraceIdComesFromTheRequestSpan) {
  ::tools::trace::SpanContext sc;
  sc.trace_id = *::tools::trace::TraceId::FromHex("4bf92f3577b34da6a3ce929d0e0e4736");
  sc.span_id = *::tools::trace::SpanId::FromHex("00f067aa0ba902b7");
  auto span = std::make_shared<::tools::trace::Span>("s", ::tools::trace::SpanKind::kServer, sc,
                                                     ::tools::trace::SpanId{}, true);
  // This error has no source, so the expected body has no "error" key at all.
  auto a = Respond(::tools::server_errors::BadRequest("m"), Context().WithSpan(span));
  EXPECT_EQ(a.body,
            "{\"code\":\"bad request\",\"httpCode\":400,\"title\":\"Bad request\",\"message\":\"m\","
            "\"traceID\":\"4bf92f3577b34da6a3ce929d0e0e4736\"}");
}

// A failed decode is a plain error, not a ServiceError, so each bad body here ends in the fixed
// 500 answer. The first case also shows that the key NAME fills the field declared as name.
TEST_F(RestServiceTest, BindReadsJsonAndReportsBadBodies) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  for (const auto& tc : std::vector<Case>{
           {"{\"NAME\":\"x\"}", ""},
           {"", "rest_service service Bind ShouldBindWith failed: EOF"},
           {"{\"name\":", "rest_service service Bind ShouldBindWith failed: tools json: "},
           {"{\"name\":5}", "rest_service service Bind ShouldBindWith failed: tools json: field name: "},
           // What follows the first value is not read.
           {" {\"name\":\"x\"} trailing junk", ""},
           {"{\"name\":\"x\"}{\"name\":\"y\"}", ""},
           {"{\"name\":\"x\"}]]]", ""},
           {"[1,2", "rest_service service Bind ShouldBindWith failed: tools json: "},
           {"12", "rest_service service Bind ShouldBindWith failed: tools json: cannot read number"},
       }) {
    web::TestRequest r("POST", "/x", tc.body);
    web::RecordingWriter w;
    web::Ctx c(r.req, w, Context());
    Item item;
    Error err = service.Bind(c, item);
    if (tc.error.empty()) {
      EXPECT_FALSE(err) << err.What();
      // With two objects in the body, "x" proves that the first was read and that the second did
      // not overwrite it.
      EXPECT_EQ(item.Name, "x");
    } else {
      EXPECT_EQ(err.What().rfind(tc.error, 0), 0u) << tc.body << " -> " << err.What();
      EXPECT_EQ(Respond(err).status, 500);
    }
  }
}

// Counts what is read of a body of `size` bytes: a JSON array of small values.
class ArrayBody final : public web::BodyReader {
 public:
  explicit ArrayBody(std::size_t size) : size_(size) {}
  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Clamping to what is left makes the read after the last byte return 0, which ends the
    // service's read loop.
    n = std::min(n, size_ - read);
    // Position 0 is the bracket, odd positions are 0 and even ones are commas, giving "[0,0,0".
    // The bracket is never closed, so even a body within the cap fails to parse.
    for (std::size_t i = 0; i < n; ++i) buf[i] = read + i == 0 ? '[' : (read + i) % 2 ? '0' : ',';
    read += n;
    return n;
  }
  std::size_t read = 0;

 private:
  std::size_t size_;
};

TEST_F(RestServiceTest, LargeBodiesAreAnswered413BeforeTheyAreParsed) {
  struct Case {
    std::string name;
    std::size_t size;
    bool announced;
    int status;          // 0: bound
    std::size_t most_read;  // bytes of the body read at most
  };
  const std::size_t cap = kMaxJsonBody;
  // The unannounced case allows one extra buffer: 4194304 bytes are exactly 256 reads of 16384,
  // and the next read crosses the cap and is refused. A body of exactly the cap is accepted for
  // reading, because only a larger one is refused, and then fails as JSON with 500.
  const std::vector<Case> cases = {
      {"announced and over the cap", 100u << 20, true, 413, 0},
      {"unannounced and over the cap", 100u << 20, false, 413, cap + 16 * 1024},
      {"announced, one byte over", cap + 1, true, 413, 0},
      {"at the cap", cap, true, 500, cap},  // read and parsed: an unclosed array
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    web::TestRequest r("POST", "/x");
    ArrayBody body(tc.size);
    r.req.body = &body;
    if (tc.announced) r.req.content_length = tc.size;
    web::RecordingWriter w;
    web::Ctx c(r.req, w, Context());
    Item item;
    Error err = service.Bind(c, item);
    ASSERT_TRUE(err);
    // The count of bytes taken shows when the refusal came: 0 means the announced length alone
    // decided.
    EXPECT_LE(body.read, tc.most_read);
    const Answer a = Respond(err);
    EXPECT_EQ(a.status, tc.status) << err.What();
    if (tc.status == 413) {
      EXPECT_NE(a.body.find(R"("code":"request entity too large","httpCode":413,"title":"Request entity too large","message":"request body is larger than 4194304 bytes")"),
                std::string::npos)
          << a.body;
    }
  }
}

TEST_F(RestServiceTest, BindUriFillsAndValidatesPathParameters) {
  web::TestRequest r("POST", "/x");
  web::RecordingWriter w;
  web::Ctx c(r.req, w, Context());
  PageUri uri;
  // Empty text breaks both "required" and "gt=0", but checking stops at a field's first failed
  // rule, so each field reports "required" with an empty condition.
  Error err = service.BindUri(c, uri);  // no parameters: both empty
  auto a = Respond(err);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body,
            "{\"code\":\"validation error\",\"httpCode\":400,\"title\":\"Validation request error\",\"message\":"
            "\"validation error\",\"errors\":{\"IdUri.id\":{\"key\":\"required\",\"condition\":\"\"},\"page_name\":{"
            "\"key\":\"required\",\"condition\":\"\"}},\"traceID\":\"00000000000000000000000000000000\"}");
  EXPECT_EQ(err.What().rfind("rest_service service BindUri Validate failed: [validation error]", 0), 0u);
}

TEST_F(RestServiceTest, RulesOnTextAndNumbers) {
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means the record passed.
  // Here 18 > 17 holds, and dot and underscore are allowed in the name.
  EXPECT_FALSE(service.Validate(Context(), Login{"john.doe_1", 18}));
  // The space breaks the username pattern, and 17 > 17 is false because gt is strict. Both fields
  // are reported, since a failure in one does not stop the others.
  Error err = service.Validate(Context(), Login{"john doe", 17});
  auto* e = ::tools::As<::tools::server_errors::ServiceError>(err);
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->Errors);
  EXPECT_EQ(e->Errors->at("user").Key, "username-custom");
  EXPECT_EQ(e->Errors->at("age").Key, "gt");
  EXPECT_EQ(e->Errors->at("age").Condition, "17");
  EXPECT_TRUE(service.CheckString("password-custom", "", "a$b#c@1!"));
  EXPECT_FALSE(service.CheckString("password-custom", "", "a b"));
  EXPECT_FALSE(service.Validate(Context(), Item{}));  // records without rules pass
}

}  // namespace
}  // namespace internal::rest_service
