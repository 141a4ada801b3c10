#include "api/http/export-api/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/file-xml/plugin-use-case/use_case.hpp"
#include "tools/web/testing.hpp"

namespace api::http::export_api {
namespace {

using tools::Context;
namespace ps = internal::file_xml::plugin_service;

class Quiet : public tools::ContextLogger {
 public:
  void LogWithCtx(const Context&, tools::Level, std::string) override {}
};

class NoReader : public ps::Service {
 public:
  tools::Result<ps::XMLScheme> GetXml(const Context&, const std::vector<tools::types::FieldValue>&) override {
    return tools::Fail(tools::Error::New("unused"));
  }
  tools::types::ColumnType DetectBaseType(std::string_view) const override { return {}; }
};

class ExportApiTest : public ::testing::Test {
 protected:
  ExportApiTest() {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    auto uc = internal::file_xml::plugin_use_case::NewUseCase(std::make_shared<NoReader>(), "", log);
    handler = NewHandler(rest, uc, log);
    auto v1 = router.Group("/api/v1");
    v1.POST("/export", {[this](tools::web::Ctx& c) { handler->Export(c); }});
    v1.POST("/archive", {[this](tools::web::Ctx& c) { handler->CreateArchive(c); }});
    v1.POST("/archive/:id/:page_name/export", {[this](tools::web::Ctx& c) { handler->ExportToArchive(c); }});
    v1.POST("/archive/:id/download", {[this](tools::web::Ctx& c) { handler->DownloadArchive(c); }});
  }
  tools::web::RecordingWriter Post(const std::string& target, const std::string& body = "") {
    tools::web::TestRequest r("POST", target, body);
    tools::web::RecordingWriter w;
    router.ServeHTTP(r.req, w, Context());
    return w;
  }
  std::string NewArchive() {
    auto w = Post("/api/v1/archive", "ignored");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body.rfind("{\"id\":\"", 0), 0u) << w.body;
    return w.body.substr(7, w.body.size() - 9);
  }
  static std::string Message(const std::string& body) {
    auto m = body.find("\"message\":\"");
    return m == std::string::npos ? "" : body.substr(m + 11, body.find('"', m + 11) - m - 11);
  }

  Quiet log;
  std::shared_ptr<Handler> handler;
  tools::web::Router router;
};

const std::string kColumns = R"([{"name":"id","column_type":"int"},{"name":"title","column_type":"string"}])";

TEST(JsonStreamDecoderTest, ValuesAreTheSameHoweverTheBodyIsSplit) {
  // Numbers come out as doubles; a zero with a huge exponent is zero, not NaN.
  const std::string body = "[1,\"a\"] [0e400, -0.0e999, 18446744073709551615]{\"k\":2}7";
  const std::vector<boost::json::value> want = {
      boost::json::array{1.0, "a"}, boost::json::array{0.0, 0.0, 18446744073709551615.0},
      boost::json::object{{"k", 2.0}}, boost::json::value(7.0)};
  for (std::size_t split = 1; split <= body.size(); ++split) {
    // Hands out at most `split` bytes per read.
    struct Chunks final : tools::web::BodyReader {
      std::string data;
      std::size_t pos = 0, step = 0;
      tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
        n = std::min({n, step, data.size() - pos});
        data.copy(buf, n, pos);
        pos += n;
        return n;
      }
    } chunks;
    chunks.data = body;
    chunks.step = split;
    JsonStreamDecoder decoder(chunks);
    for (const auto& w : want) {
      auto got = decoder.Next();
      ASSERT_TRUE(got.has_value()) << split << ": " << got.error().What();
      EXPECT_EQ(*got, w) << split;
    }
    auto end = decoder.Next();
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(tools::Is(end.error(), ErrEndOfStream));
  }
}

TEST_F(ExportApiTest, ExportWritesTheDocumentAsAFile) {
  auto w = Post("/api/v1/export", kColumns + "\n[1,\"a\"]\n[972340869415089664,null][2.5, \"b&c\"]");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(w.Header().Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(w.body,
            "<xmlExportScheme><Columns>id</Columns><Columns>title</Columns><FieldTypes>int</FieldTypes>"
            "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></Items>"
            "<Items><Field>972340869415089700</Field><Field>&lt;nil&gt;</Field></Items>"
            "<Items><Field>2.5</Field><Field>b&amp;c</Field></Items></xmlExportScheme>");
  auto only_columns = Post("/api/v1/export", kColumns);
  EXPECT_EQ(only_columns.body.find("<Items>"), std::string::npos);
  EXPECT_NE(only_columns.body.find("<FieldTypes>string</FieldTypes>"), std::string::npos);
}

TEST_F(ExportApiTest, BadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  for (const auto& tc : std::vector<Case>{
           {"", 400, "invalid json format"},
           {"{\"name\":1}", 400, "invalid json format"},
           {kColumns + "[1,\"a\",3]", 400, "num of expected and actual columns mismatch"},
           {kColumns + "[1,\"a\"][1,", 500, ""},
       }) {
    auto w = Post("/api/v1/export", tc.body);
    EXPECT_EQ(w.Status(), tc.status) << tc.body;
    if (!tc.message.empty()) {
      EXPECT_EQ(Message(w.body), tc.message) << w.body;
    }
  }
  auto mismatch = Post("/api/v1/export", kColumns + "[1,\"a\",3]");
  EXPECT_NE(mismatch.body.find("\"error\":\"got row with 3 columns, but expected 2\""), std::string::npos)
      << mismatch.body;
}

TEST_F(ExportApiTest, ArchiveLifecycle) {
  const std::string id = NewArchive();
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/first/export", kColumns + "[1,\"a\"]").Status(), 200);
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/second/export", kColumns).Status(), 200);
  auto zip = Post("/api/v1/archive/" + id + "/download");
  EXPECT_EQ(zip.Status(), 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_NE(zip.body.find("first"), std::string::npos);
  auto again = Post("/api/v1/archive/" + id + "/download");
  EXPECT_EQ(again.Status(), 400);
  EXPECT_EQ(Message(again.body), "archive with provided id not exist or in use");
  EXPECT_NE(again.body.find("\"error\":\"archive not exist or in use\""), std::string::npos) << again.body;
}

TEST_F(ExportApiTest, UnknownArchiveWithALongBodyIsAnsweredPromptly) {
  std::string body = kColumns;
  for (int i = 0; i < 1000; ++i) body += "[1,\"a\"]";
  auto start = std::chrono::steady_clock::now();
  auto w = Post("/api/v1/archive/nope/page/export", body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(Message(w.body), "archive with provided id not exist or in use");
}

TEST_F(ExportApiTest, MismatchInAPageDropsTheArchive) {
  const std::string id = NewArchive();
  auto bad = Post("/api/v1/archive/" + id + "/p/export", kColumns + "[1]");
  EXPECT_EQ(Message(bad.body), "num of expected and actual columns mismatch");
  EXPECT_EQ(Message(Post("/api/v1/archive/" + id + "/download").body), "archive with provided id not exist or in use");
}

}  // namespace
}  // namespace api::http::export_api
