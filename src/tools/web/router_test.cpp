/*
 * These tests drive a Router in memory, with no socket. The fixture registers a set of routes and
 * one global middleware, Serve passes a request through ServeHTTP into a recording writer, and the
 * tests compare status, body, Location and the middleware's trace. The trace is shared by the
 * whole fixture, so it is cleared before a request whose trace is checked. The tests at the end
 * build their own Router or Ctx instead of using the fixture.
 */
#include "tools/web/router.hpp"

#include <gtest/gtest.h>

#include "tools/text/percent.hpp"
#include "tools/web/testing.hpp"

namespace tools::web {
namespace {

struct Served {
  int status;
  std::string body;
  std::string trace;  // what the middleware saw
  std::string location;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The text after Next() is added once the inner handlers have returned, so the status in it is
    // the one they chose. A request answered with 200 on "/x" leaves "mw[]200:/x".
    router.Use([this](Ctx& c) {
      trace += "mw[";
      c.Next();
      trace += "]" + std::to_string(c.Writer().Status()) + ":" + c.FullPath();
    });
    router.GET("/api/health-check", {[](Ctx& c) { c.String(200, "ok"); }});
    auto v1 = router.Group("/api/v1");
    v1.POST("/archive", {[](Ctx& c) { c.String(201, "created"); }});
    v1.POST("/archive/:id/:page_name/export", {[](Ctx& c) {
              c.String(200, std::string(c.Param("id")) + "|" + std::string(c.Param("page_name")));
            }});
    v1.POST("/archive/:id/download", {[](Ctx& c) { c.String(200, "dl " + std::string(c.Param("id"))); }});
    // The second handler must stay unreachable: if the abort failed to stop the chain, its text
    // would show up in the body.
    v1.POST("/load-data", {[](Ctx& c) { c.AbortWithStatus(400); }, [](Ctx& c) { c.String(200, "unreached"); }});
    router.GET("/swagger/*any", {[](Ctx& c) { c.String(200, std::string(c.Param("any"))); }});
    router.GET("/files/:name", {[](Ctx& c) { c.String(200, std::string(c.Param("name"))); }});
  }

  Served Serve(const std::string& method, const std::string& target) {
    trace.clear();
    TestRequest r(method, target);
    RecordingWriter w;
    router.ServeHTTP(r.req, w, Context::Background());
    auto loc = w.Header().Get("Location");
    return {w.Status(), w.body, trace, loc ? std::string(*loc) : ""};
  }

  Router router;
  std::string trace;
};

TEST_F(RouterTest, MatchesStaticParamAndCatchAllRoutes) {
  // The id and page_name segments come back as they stand in the path: "page%201" keeps its escape
  // because Serve does no decoding of its own.
  auto s = Serve("POST", "/api/v1/archive/42/page%201/export");
  EXPECT_EQ(s.body, "42|page%201");
  EXPECT_EQ(s.trace, "mw[]200:/api/v1/archive/:id/:page_name/export");
  EXPECT_EQ(Serve("POST", "/api/v1/archive").status, 201);
  EXPECT_EQ(Serve("POST", "/api/v1/archive/7/download").body, "dl 7");
  EXPECT_EQ(Serve("GET", "/swagger/doc.json").body, "/doc.json");
}

TEST_F(RouterTest, NoRouteRunsTheWholeChainThenThePlain404) {
  // "/api/v1/archive" is registered for POST only, so the GET shows that a path known under
  // another method still counts as no route.
  for (auto [method, path] : {std::pair{"GET", "/nowhere"}, std::pair{"GET", "/api/v1/archive"},
                              std::pair{"POST", "/api/v1/check-connection"}}) {
    auto s = Serve(method, path);
    EXPECT_EQ(s.status, 404) << path;
    EXPECT_EQ(s.body, "404 page not found");
    EXPECT_EQ(s.trace, "mw[]404:") << "middleware sees the 404 status and an empty pattern";
  }
}

TEST_F(RouterTest, TrailingSlashRedirectsBeforeTheChain) {
  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  };
  const Case cases[] = {
      {"GET", "/api/health-check/?x=1", 301, "/api/health-check?x=1",
       "<a href=\"/api/health-check?x=1\">Moved Permanently</a>.\n\n"},
      {"POST", "/api/v1/archive/", 307, "/api/v1/archive", ""},
      // Encoded line breaks and quotes stay as they came: nothing is decoded
      // into the Location, and the body escapes what HTML would read.
      {"GET", "/files/a%0D%0ASet-Cookie:%20x/", 301, "/files/a%0D%0ASet-Cookie:%20x",
       "<a href=\"/files/a%0D%0ASet-Cookie:%20x\">Moved Permanently</a>.\n\n"},
      {"GET", "/files/\"><b>/?q='&", 301, "/files/\"><b>?q='&",
       "<a href=\"/files/&#34;&gt;&lt;b&gt;?q=&#39;&amp;\">Moved Permanently</a>.\n\n"},
  };
  for (const auto& k : cases) {
    TestRequest r(k.method, k.target);
    // Decoding gives the router a path that differs from the raw target: "%0D%0A" becomes real
    // line breaks here, yet the expected Location still carries the escapes.
    r.req.path = LenientPercentDecode(r.req.path);
    RecordingWriter w;
    trace.clear();
    router.ServeHTTP(r.req, w, Context::Background());
    EXPECT_EQ(w.Status(), k.status) << k.target;
    EXPECT_EQ(w.Header().Get("Location"), k.location) << k.target;
    EXPECT_EQ(w.body, k.body) << k.target;
    EXPECT_EQ(trace, "") << "before the chain";
  }
  // A slash that only exists once decoded is not a trailing slash.
  TestRequest r("GET", "/api/health-check%2F");
  // The decoded path now ends in a slash, "/api/health-check/", but the raw target does not, so
  // the answer must be 404 and not a redirect.
  r.req.path = LenientPercentDecode(r.req.path);
  RecordingWriter w;
  router.ServeHTTP(r.req, w, Context::Background());
  EXPECT_EQ(w.Status(), 404);
}

TEST_F(RouterTest, AbortStopsTheRestOfTheChain) {
  // The trace still has its closing part: Abort skips handlers that have not started, while a
  // middleware already inside Next() runs to its end.
  auto s = Serve("POST", "/api/v1/load-data");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.trace, "mw[]400:/api/v1/load-data");
}

TEST(RouterRegistration, DuplicateRouteIsAProgrammingError) {
  Router r;
  r.GET("/a", {});
  // The clash is on method and pattern alone; the handler lists are empty and play no part.
  EXPECT_THROW(r.GET("/a", {}), std::invalid_argument);
}

TEST(CtxErrors, RenderedWithNumbersAndMeta) {
  TestRequest r("GET", "/");
  RecordingWriter w;
  Ctx c(r.req, w, Context::Background());
  c.AddError(Error::New("first"));
  c.AddError(Error::New("second"), "m");
  EXPECT_EQ(c.ErrorsText(), "Error #01: first\nError #02: second\n     Meta: m\n");
}

TEST(CtxRender, FailedWriteIsAttachedAndAborts) {
  TestRequest r("GET", "/");
  RecordingWriter w;
  // The writer reports this error for the answer's write, and JSON hands it on through Data, which
  // records it and aborts.
  w.fail_with = Error::New("write tcp a->b: write: broken pipe");
  Ctx c(r.req, w, Context::Background());
  c.JSON(200, "{}");
  EXPECT_TRUE(c.IsAborted());
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_EQ(c.ErrorsText(), "Error #01: write tcp a->b: write: broken pipe\n");
}

}  // namespace
}  // namespace tools::web
