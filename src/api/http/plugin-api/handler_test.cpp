/*
 * Runs the plugin handlers through the real route table with a fake use case and an in-memory
 * writer, so routing, binding and answers are checked together without a socket. A test sets the
 * fake's chunks or errors, calls Serve and compares status, headers and body. Only the plugin
 * handler is registered, so routes of the other handlers must not be requested here.
 */
#include "api/http/plugin-api/handler.hpp"

#include <gtest/gtest.h>

#include "api/http/router.hpp"
#include "internal/plugin-use-case/testing.hpp"
#include "tools/testing/logger.hpp"
#include "tools/web/testing.hpp"

namespace api::http::plugin_api {
namespace {

namespace pc = tools::remote::plugin_client;
namespace uc = internal::plugin_use_case;
using tools::Context;
using tools::Error;

// Builds a chunk of one-cell rows in column "0": the values a and b encode as
// [{"0":"a"},{"0":"b"}].
pc::DataChunk Chunk(std::vector<std::string> values, bool complete) {
  tools::types::StringRows rows({"0"});
  for (auto& v : values) {
    std::string_view sv = v;
    rows.AddRow(std::span<const std::string_view>(&sv, 1));
  }
  pc::DataChunk c;
  c.Data = tools::types::DataType(std::move(rows));
  c.Complete = complete;
  return c;
}

class PluginApiTest : public ::testing::Test {
 protected:
  PluginApiTest() {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    handler = NewHandler(rest, use_case, log);
    api::http::RegisterHandlers(router, {.ModuleApiHandler = handler});
  }
  // The router, fake and log are shared by all calls within a test, so a second Serve sees what
  // was set or logged before it.
  tools::web::RecordingWriter Serve(const std::string& method, const std::string& target, const std::string& body) {
    tools::web::TestRequest r(method, target, body);
    tools::web::RecordingWriter w;
    router.ServeHTTP(r.req, w, Context());
    return w;
  }
  // Declared first and so destroyed last, because the handler keeps a reference to it.
  tools::testing::RecordingLogger log;
  std::shared_ptr<uc::testing::FakeUseCase> use_case = std::make_shared<uc::testing::FakeUseCase>();
  std::shared_ptr<Handler> handler;
  tools::web::Router router;
};

const char* kLoad = R"({"query_fields":[{"name":"file","value":"a.xml"}],"columns":[{"Path":"0"}],"limit":2})";

TEST_F(PluginApiTest, ChunksGoOutBackToBackEachFlushed) {
  use_case->chunks = {Chunk({"a", "b"}, false), Chunk({"c"}, true)};
  auto w = Serve("POST", "/api/v1/load-data", kLoad);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(w.Header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(w.body,
            R"({"data":[{"0":"a"},{"0":"b"}],"progress":0,"total":0,"complete":false,"error":""})"
            R"({"data":[{"0":"c"}],"progress":0,"total":0,"complete":true,"error":""})");
  EXPECT_GE(w.flushes, 3);  // the headers, then every chunk
  // The limit in the JSON body must reach the use case unchanged.
  EXPECT_EQ(use_case->last_limit.load(), 2);
}

TEST_F(PluginApiTest, FailedLoadEndsWithOneErrorChunkHoldingTheRootCause) {
  // Two wraps around one root: the body must show only the innermost text, the log all three from
  // the outermost in.
  use_case->fail = tools::Wrap(tools::Wrap(Error::New("file not found"), "storage"), "plugin_use_case useCase read GetXml failed");
  auto w = Serve("POST", "/api/v1/load-data", kLoad);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, R"({"data":null,"progress":0,"total":0,"complete":false,"error":"file not found"})");
  const auto lines = log.Texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "error plugin_use_case useCase read GetXml failed: storage: file not found");
}

TEST_F(PluginApiTest, MalformedLoadRequestGetsTheErrorBodyWithoutStreamHeaders) {
  auto w = Serve("POST", "/api/v1/load-data", "{not json");
  EXPECT_EQ(w.Status(), 500);
  // Binding has to fail before BeginStream, since a committed 200 could no longer become a 500.
  EXPECT_EQ(w.flushes, 0) << "no stream was begun";
  EXPECT_FALSE(w.Header().Get("Cache-Control"));
  EXPECT_EQ(w.body.rfind("{\"code\":\"internal server error\"", 0), 0u);
}

TEST_F(PluginApiTest, OptionalOperationsAnswer501WithoutReadingTheBody) {
  for (auto [method, path] : {std::pair{"POST", "/api/v1/get-rows"}, std::pair{"GET", "/api/v1/aggregate-func-implemented"}}) {
    // The empty body is never bound, because the fake lacks both capabilities and Optional answers
    // first.
    auto w = Serve(method, path, "");
    EXPECT_EQ(w.Status(), 501) << path;
    EXPECT_EQ(w.body, "");
    // An empty body alone could also mean that nothing was answered; this shows the head was
    // written.
    EXPECT_TRUE(w.Written());
  }
}

TEST_F(PluginApiTest, ConnectionCheckAnswersEmpty200OrTheError) {
  auto ok = Serve("POST", "/api/module/v1/check-connection", R"({"connect_fields":[]})");
  EXPECT_EQ(ok.Status(), 200);
  EXPECT_EQ(ok.body, "");
  // This error carries its own status, so the answer is 400 and not the 500 that malformed JSON
  // gets.
  use_case->check = tools::server_errors::BadRequest("byteValue len is 0", Error::New("file is empty"));
  auto bad = Serve("POST", "/api/module/v1/check-connection", R"({"connect_fields":[]})");
  EXPECT_EQ(bad.Status(), 400);
}

}  // namespace
}  // namespace api::http::plugin_api
