/*
 * Checks the API description and the page that shows it, mostly by sending requests through a real
 * router into a recording writer, with no network. The asset list drives the checks: each
 * compiled-in file is fetched both compressed and plain, and the two are compared after
 * decompression. Other tests cover redirects and unknown paths, references between the pages,
 * conditional requests with ETags, and the choice of encoding from the request header. Two helpers
 * do the unpacking, one for raw gzip bytes and one for an asset by name.
 */
#include "docs/docs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <map>
#include <regex>
#include <set>

#include "tools/web/testing.hpp"

namespace docs {
namespace {

TEST(Docs, DescriptionIsSwagger2WithEighteenOperations) {
  auto doc = boost::json::parse(SwaggerJSON()).as_object();
  EXPECT_EQ(doc.at("swagger"), "2.0");
  size_t ops = 0;
  // Adds up the entries under each path, so a path with get and post counts twice. Adding or
  // removing an operation means changing the 18 below.
  for (const auto& [path, methods] : doc.at("paths").as_object()) ops += methods.as_object().size();
  EXPECT_EQ(ops, 18u);
  EXPECT_TRUE(doc.at("paths").as_object().at("/api/v1/metrics").at("get").at("deprecated").as_bool());
}

// Unpacks a whole gzip stream in chunks of up to 64 KiB. The loop runs while inflate reports
// progress; truncated or damaged input ends it with another code than Z_STREAM_END, which fails
// the test, and the bytes unpacked so far are returned.
std::string Gunzip(std::string_view gz) {
  std::string out;
  z_stream zs{};
  // 15 is the largest window size, and adding 16 tells zlib to expect a gzip header and trailer
  // rather than its own format.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced; the last
    // chunk is usually not full.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Each test gets its own router with just the documentation route, so what it answers comes from
// Serve or from the router's own rules.
class Page : public ::testing::Test {
 protected:
  Page() { router.GET("/swagger/*any", {Serve}); }
  tools::web::RecordingWriter Get(const std::string& path, std::vector<std::string> accept_encoding = {},
                                  const std::string& method = "GET") {
    tools::web::TestRequest req(method, path);
    // Each value becomes a header line of its own; an empty list sends no Accept-Encoding at all.
    for (auto& v : accept_encoding) req.req.header.Add("Accept-Encoding", v);
    tools::web::RecordingWriter w;
    router.ServeHTTP(req.req, w, tools::Context());
    return w;
  }
  // An absent header reads as an empty string, so an expected "" below means that the header is
  // not set or is empty.
  static std::string Header(tools::web::RecordingWriter& w, std::string_view name) {
    return std::string(w.Header().Get(name).value_or(""));
  }
  tools::web::Router router;
};

// The paths the server hands over after percent-decoding: "%2e%2e" arrives as "..".
TEST_F(Page, RedirectsAndNotFound) {
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  };
  // Dot segments are not resolved and double slashes not collapsed: /swagger/./index.html is 404
  // although the file exists. POST gets 404, not 405, since the route is registered for GET.
  for (const Case& tc : std::vector<Case>{
           {"GET", "/swagger", 301, "/swagger/"},
           {"GET", "/swagger/", 301, "index.html"},
           {"GET", "/swagger/index.html", 200, ""},
           {"GET", "/swagger/doc.json", 200, ""},
           {"GET", "/swagger/index.html/", 404, ""},
           {"GET", "/swagger/doc.json/", 404, ""},
           {"GET", "/swagger/../doc.json", 404, ""},
           {"GET", "/swagger/../x", 404, ""},
           {"GET", "/swagger/./index.html", 404, ""},
           {"GET", "/swagger//index.html", 404, ""},
           {"GET", "/swagger/INDEX.HTML", 404, ""},
           {"GET", "/swagger/swagger-ui-bundle.js.map", 404, ""},
           {"GET", "/swagger/swagger-ui.js", 404, ""},
           {"GET", "/swagger/package.json", 404, ""},
           {"GET", "/swagger/missing", 404, ""},
           {"POST", "/swagger/index.html", 404, ""},
       }) {
    auto w = Get(tc.path, {}, tc.method);
    EXPECT_EQ(w.Status(), tc.status) << tc.method << " " << tc.path;
    EXPECT_EQ(Header(w, "Location"), tc.location) << tc.path;
    if (tc.status == 404) {
      EXPECT_EQ(w.body, "404 page not found") << tc.path;
    }
  }
}

TEST_F(Page, EveryAssetWithItsContentTypeGzippedOrPlain) {
  // The files the page needs, with their types; others (licence texts) may be there too.
  const std::map<std::string, std::string> needed = {
      {"index.html", "text/html; charset=utf-8"},
      {"index.css", "text/css; charset=utf-8"},
      {"swagger-ui.css", "text/css; charset=utf-8"},
      {"swagger-ui-bundle.js", "text/javascript; charset=utf-8"},
      {"swagger-ui-standalone-preset.js", "text/javascript; charset=utf-8"},
      {"swagger-initializer.js", "text/javascript; charset=utf-8"},
      {"favicon-16x16.png", "image/png"},
      {"favicon-32x32.png", "image/png"},
      {"oauth2-redirect.html", "text/html; charset=utf-8"},
      {"oauth2-redirect.js", "text/javascript; charset=utf-8"},
      {"LICENSE", "text/plain; charset=utf-8"},
  };
  std::set<std::string> served;
  // Goes over what is compiled in, not over the needed list, so extra files such as further
  // licence texts are fetched and compared too.
  for (const Asset& a : Assets()) {
    const std::string path = "/swagger/" + std::string(a.name);
    served.insert(std::string(a.name));
    auto gz = Get(path, {"gzip, deflate, br"});
    ASSERT_EQ(gz.Status(), 200) << path;
    EXPECT_EQ(Header(gz, "Content-Encoding"), "gzip") << path;
    EXPECT_EQ(Header(gz, "Vary"), "Accept-Encoding") << path;
    EXPECT_EQ(Header(gz, "Content-Length"), std::to_string(gz.body.size())) << path;

    auto plain = Get(path);
    ASSERT_EQ(plain.Status(), 200) << path;
    EXPECT_EQ(Header(plain, "Content-Encoding"), "") << path;
    EXPECT_EQ(Header(plain, "Content-Length"), std::to_string(a.size)) << path;
    EXPECT_EQ(plain.body.size(), a.size) << path;
    // Compared inside EXPECT_TRUE so that a failure prints the path and not two complete file
    // bodies.
    EXPECT_TRUE(Gunzip(gz.body) == plain.body) << path;
    EXPECT_EQ(Header(gz, "Content-Type"), Header(plain, "Content-Type")) << path;
    if (auto it = needed.find(std::string(a.name)); it != needed.end()) {
      EXPECT_EQ(Header(plain, "Content-Type"), it->second) << path;
    }
  }
  // The loop above cannot notice a file that is absent from Assets(); this check does.
  for (const auto& [name, type] : needed) EXPECT_TRUE(served.contains(name)) << name << " is not compiled in";
}

// Gives an asset's uncompressed text, or an empty string when no asset has that name.
std::string Plain(std::string_view name) {
  for (const Asset& a : Assets())
    if (a.name == name) return Gunzip(a.gzip);
  return {};
}

// A newer swagger-ui-dist whose pages load a file that is not compiled in would
// show a broken page; relative references must all resolve to served files.
TEST(Docs, PagesReferenceOnlyServedFiles) {
  // The description is served by the route but is not an asset, so it is added by hand.
  std::set<std::string> served = {"doc.json"};
  for (const Asset& a : Assets()) served.insert(std::string(a.name));
  // Captures the double-quoted value of href or src without a leading "./": src="./index.css"
  // gives index.css. An absolute address is captured whole and fails the lookup, so the page may
  // not load from elsewhere.
  const std::regex ref(R"re((?:href|src)="(?:\./)?([^"]+)")re");
  for (std::string page : {"index.html", "oauth2-redirect.html"}) {
    const std::string html = Plain(page);
    ASSERT_FALSE(html.empty()) << page;
    int refs = 0;
    for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it, ++refs)
      EXPECT_TRUE(served.contains((*it)[1].str())) << page << " loads " << (*it)[1].str();
    // Without this, a page whose markup the pattern no longer matches would pass with nothing
    // checked.
    EXPECT_GT(refs, 0) << page;
  }
  EXPECT_THAT(Plain("index.html"), ::testing::HasSubstr("<title>Swagger UI</title>"));
  EXPECT_THAT(Plain("index.html"), ::testing::HasSubstr("swagger-initializer.js"));
  EXPECT_THAT(Plain("swagger-initializer.js"), ::testing::HasSubstr(R"(url: "doc.json")"));
}

TEST_F(Page, AssetsAreRevalidatedWithTheirETag) {
  auto first = Get("/swagger/swagger-ui-bundle.js", {"gzip"});
  ASSERT_EQ(first.Status(), 200);
  const std::string etag = Header(first, "ETag");
  // The pattern must match the entire value, including the quotes that belong to an ETag.
  EXPECT_THAT(etag, ::testing::MatchesRegex("\"[0-9a-f]{8}-[0-9a-f]+-gz\""));
  // 604800 seconds are 7 days of 86400.
  EXPECT_EQ(Header(first, "Cache-Control"), "public, max-age=604800");
  auto page = Get("/swagger/index.html");
  EXPECT_EQ(Header(page, "Cache-Control"), "no-cache");
  auto plain = Get("/swagger/swagger-ui-bundle.js");
  const std::string plain_etag = Header(plain, "ETag");
  EXPECT_NE(plain_etag, etag) << "each encoding has its own validator";
  auto other = Get("/swagger/swagger-ui.css", {"gzip"});
  EXPECT_NE(Header(other, "ETag"), etag);

  struct Case {
    std::string if_none_match;
    bool gzip;
    int status;
  };
  // A W/ prefix is ignored, one match in a list is enough, and * matches whatever is there. The
  // tag is compared with that of the encoding about to be sent: the gzip tag on a request without
  // Accept-Encoding gives 200 with the plain body.
  for (const Case& tc : std::vector<Case>{
           {etag, true, 304},
           {"W/" + etag, true, 304},
           {"\"other\", " + etag, true, 304},
           {"*", true, 304},
           {etag, false, 200},
           {plain_etag, false, 304},
           {"\"other\"", true, 200},
       }) {
    tools::web::TestRequest req("GET", "/swagger/swagger-ui-bundle.js");
    req.req.header.Add("If-None-Match", tc.if_none_match);
    if (tc.gzip) req.req.header.Add("Accept-Encoding", "gzip");
    tools::web::RecordingWriter w;
    router.ServeHTTP(req.req, w, tools::Context());
    EXPECT_EQ(w.Status(), tc.status) << tc.if_none_match;
    if (tc.status == 304) {
      EXPECT_TRUE(w.body.empty()) << tc.if_none_match;
      // The 304 still carries the tag of the encoding the request would have received.
      EXPECT_EQ(Header(w, "ETag"), tc.gzip ? etag : plain_etag);
    }
  }
}

TEST_F(Page, AcceptEncoding) {
  struct Case {
    std::vector<std::string> values;
    bool gzip;
  };
  // Names match in any letter case and x-gzip counts as gzip. Any weight above zero is enough,
  // even 0.001 or one below br; zero or an unreadable weight refuses it. An explicit gzip;q=0
  // outweighs a following *, and separate header lines are considered together.
  for (const Case& tc : std::vector<Case>{
           {{}, false},
           {{"gzip"}, true},
           {{"GZip"}, true},
           {{"x-gzip"}, true},
           {{"deflate, br"}, false},
           {{"identity"}, false},
           {{"br;q=1.0, gzip;q=0.5"}, true},
           {{" gzip ; q=0.001 "}, true},
           {{"gzip;q=0"}, false},
           {{"gzip;q=0.000"}, false},
           {{"gzip;q=zero"}, false},
           {{"*"}, true},
           {{"*;q=0"}, false},
           {{"gzip;q=0, *"}, false},
           {{"deflate", "gzip"}, true},
       }) {
    auto w = Get("/swagger/index.html", tc.values);
    const std::string label = tc.values.empty() ? "(none)" : tc.values.back();
    EXPECT_EQ(Header(w, "Content-Encoding"), tc.gzip ? "gzip" : "") << label;
    // 1f 8b are the first two bytes of any gzip stream, so this checks that the body agrees with
    // the header.
    EXPECT_EQ(w.body.starts_with("\x1f\x8b"), tc.gzip) << label;
  }
}

}  // namespace
}  // namespace docs
