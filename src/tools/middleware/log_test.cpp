/*
 * Sends requests through a router that has the log link outside the recovery link, then checks the
 * log lines, the recovery report and the response. Build installs the links and routes and has to
 * be called before Serve, which passes one request through the router and returns the recorded
 * response. The links write to the fixture's log and report, which the tests read afterwards.
 * ClientIP is tested directly on a request, without a router.
 */
#include "tools/middleware/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "tools/testing/logger.hpp"
#include "tools/web/testing.hpp"

namespace tools::middleware {
namespace {

class Collect : public logging::Writer {
 public:
  Error Write(std::string_view text) override {
    std::lock_guard lk(mu);
    all += text;
    return {};
  }
  std::mutex mu;
  std::string all;
};

// Leaves out the time stamp, latency and client address, so that lines can be compared as whole
// strings. E= and R= appear only when there is something to show.
std::string Line(const LogParams& p) {
  std::string s = "S=" + std::to_string(p.StatusCode) + " M=" + p.Method + " P=" + p.Path + " B=" +
                  std::to_string(p.BodySize);
  if (!p.ErrorMessage.empty()) s += " E=" + p.ErrorMessage;
  if (!p.ResponseBody.empty()) s += " R=" + p.ResponseBody;
  return s;
}

class LogTest : public ::testing::Test {
 protected:
  void Build(bool with_response) {
    // Installed before the recovery link so that it encloses it: by the time the line is built, an
    // exception has already become an answer with its status and size.
    router.Use(LogMiddleware({&log, Line, {"/api/health-check", "/api/v1/metrics"}, with_response, {"/swagger/"}}));
    router.Use(CustomRecoveryWithWriter(report, [](web::Ctx& c, const std::string&) {
      c.JSON(500, "{\"Message\":\"internal server error\"}");
      c.Abort();
    }));
    router.GET("/api/health-check", {[](web::Ctx& c) { c.String(200, "ok"); }});
    router.GET("/api/v1/metrics", {[](web::Ctx& c) { c.String(200, "m"); }});
    router.GET("/swagger/*any", {[](web::Ctx& c) { c.String(200, std::string(1 << 20, 'j')); }});
    router.POST("/api/v1/get-columns", {[](web::Ctx& c) { c.JSON(400, "{\"e\":1}"); }});
    router.GET("/boom", {[](web::Ctx&) { throw std::runtime_error("nil map"); }});
    router.GET("/half", {[](web::Ctx& c) {
                 c.Writer().WriteHeader(200);
                 (void)c.Writer().Write("{\"a\":");
                 (void)c.Writer().Flush();
                 throw std::runtime_error("late");
               }});
    router.GET("/gone", {[](web::Ctx&) {
                 throw std::runtime_error("write tcp 1.2.3.4:80->5.6.7.8:9: write: broken pipe");
               }});
  }
  web::RecordingWriter Serve(const std::string& method, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::TestRequest r(method, target);
    for (auto& [k, v] : headers) r.req.header.Add(k, v);
    web::RecordingWriter w;
    router.ServeHTTP(r.req, w, Context());
    return w;
  }
  testing::RecordingLogger log;
  std::shared_ptr<Collect> report = std::make_shared<Collect>();
  web::Router router;
};

TEST_F(LogTest, SkipsPolledPathsWhateverTheQueryAndTheDocumentationPage) {
  Build(true);
  Serve("GET", "/api/health-check");
  Serve("GET", "/api/v1/metrics?x=1");
  // The skip also turns off the response copy, and the body of 1 << 20 = 1048576 bytes still
  // reaches the client in full.
  EXPECT_EQ(Serve("GET", "/swagger/swagger-ui-bundle.js").body.size(), std::size_t{1} << 20);
  EXPECT_TRUE(log.Lines().empty());
  Serve("POST", "/api/v1/get-columns");  // not a skipped path: logged
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST_F(LogTest, ErrorStatusWithoutAttachedErrorsIsInfoAndCarriesTheQuery) {
  Build(true);
  Serve("POST", "/api/v1/get-columns?debug=1");
  Serve("GET", "/nowhere");
  const auto lines = log.Texts();
  ASSERT_EQ(lines.size(), 2u);
  // B=7 is the length of {"e":1}. The handler attached no error, so the line stays at info despite
  // the 400.
  EXPECT_EQ(lines[0], "info S=400 M=POST P=/api/v1/get-columns?debug=1 B=7 R={\"e\":1}");
  EXPECT_EQ(lines[1], "info S=404 M=GET P=/nowhere B=-1");
}

TEST_F(LogTest, PanicBecomesThe500AnswerAndAReport) {
  Build(false);
  auto w = Serve("GET", "/boom");
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.body, "{\"Message\":\"internal server error\"}");
  const auto lines = log.Texts();
  ASSERT_FALSE(lines.empty());
  // B=35 is the length of the JSON answer written by the recovery link. There is no R= because
  // Build(false) turns the copy off.
  EXPECT_EQ(lines.back(), "info S=500 M=GET P=/boom B=35");
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(report->all.rfind("\n\n\x1b[31m", 0), 0u);
  EXPECT_NE(report->all.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report->all.find(" panic recovered:\nnil map\n"), std::string::npos);
}

TEST_F(LogTest, PanicAfterAStreamedStartKeepsTheSentStatus) {
  Build(false);
  auto w = Serve("GET", "/half");
  // The handler flushed its first piece under status 200, so the 500 given by the recovery answer
  // comes too late to change it. The answer's body is still appended to that piece, as the next
  // check shows.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.body, "{\"a\":{\"Message\":\"internal server error\"}");
  const auto lines = log.Texts();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("info S=200", 0), 0u);
}

TEST_F(LogTest, BrokenConnectionIsNotAnsweredAndLoggedAtErrorLevel) {
  Build(false);
  auto w = Serve("GET", "/gone", {{"Authorization", "Bearer secret"}, {"X-Other", "v"}});
  EXPECT_FALSE(w.Written());
  const auto lines = log.Texts();
  ASSERT_EQ(lines.size(), 1u);
  // Nothing was written, so S=200 and B=-1 are simply what the recording writer reports for an
  // untouched response. The error level comes from the error that recovery attached, whose text
  // follows E=.
  EXPECT_EQ(lines[0],
            "error S=200 M=GET P=/gone B=-1 E=Error #01: write tcp 1.2.3.4:80->5.6.7.8:9: write: broken pipe\n");
  EXPECT_EQ(report->all.find("secret"), std::string::npos);
  EXPECT_NE(report->all.find("Authorization: *\r\n"), std::string::npos);
}

TEST(ClientIP, ForwardingHeadersFirstThenPeer) {
  web::TestRequest r("GET", "/");
  r.req.remote_addr = "10.0.0.9:5555";
  EXPECT_EQ(ClientIP(r.req), "10.0.0.9");
  // Sources are added from the weakest to the strongest, so each step shows the new header
  // overriding the previous result.
  r.req.header.Add("X-Real-IP", "10.0.0.2");
  EXPECT_EQ(ClientIP(r.req), "10.0.0.2");
  r.req.header.Add("X-Forwarded-For", "10.0.0.1, 10.0.0.3");
  EXPECT_EQ(ClientIP(r.req), "10.0.0.1");
}

}  // namespace
}  // namespace tools::middleware
