/*
 * Drives the HTTP router in process: the fixture wires the handlers around a fake use case, a
 * recording logger and a statistics object, and turns a method, target and body into a recorded
 * response. The tests check status codes at the edges of the route table, the log lines and
 * metrics that requests leave behind, and the API description against the router's own route list.
 * The last one starts a server on unusable ports. Log, statistics and router live for one test, so
 * what a scrape shows depends on the requests that test made before it.
 */
#include "api/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <set>

#include "docs/docs.hpp"
#include "internal/plugin-use-case/testing.hpp"
#include "tools/testing/logger.hpp"
#include "tools/web/testing.hpp"

namespace api::http {
namespace {

namespace uc = internal::plugin_use_case;
using tools::Context;

class RouterTest : public ::testing::Test {
 protected:
  // One REST service is shared by the metrics, plugin and export handlers. The fixture keeps its
  // own pointer to doc_stats, so a test can change the figures after the router is built and see
  // them in the next scrape.
  RouterTest() {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    auto use_case = std::make_shared<uc::testing::FakeUseCase>();
    router =
        NewRouter({health_check::NewHandler(),
                   metrics::NewHandler(internal::services::metrics_service::Service::NewService(log), rest),
                   plugin_api::NewHandler(rest, use_case, log), export_api::NewHandler(rest, use_case, log), doc_stats},
                  {&log, nullptr, false});
  }
  // Each call builds a new request and writer and passes a fresh Context. The request ends with
  // the call, so tests look only at the returned writer; state carried from one call to the next
  // sits in the router, the log and doc_stats.
  tools::web::RecordingWriter Serve(const std::string& method, const std::string& target, const std::string& body = "") {
    tools::web::TestRequest r(method, target, body);
    tools::web::RecordingWriter w;
    router->ServeHTTP(r.req, w, Context());
    return w;
  }
  // Declared before the router, so it is destroyed after it: the router was given a plain pointer
  // to this log and must not outlive it.
  tools::testing::RecordingLogger log;
  std::shared_ptr<internal::file_xml::plugin_service::DocumentStats> doc_stats =
      std::make_shared<internal::file_xml::plugin_service::DocumentStats>();
  std::shared_ptr<tools::web::Router> router;
};

TEST_F(RouterTest, RouteTableEdges) {
  // The connection check is served under /api/module/v1 only, so this prefix gives 404 whatever
  // the method; the POST further down reaches the real path.
  EXPECT_EQ(Serve("POST", "/api/v1/check-connection").Status(), 404);
  EXPECT_EQ(Serve("GET", "/api/v1/check-connection").Status(), 404);
  // A known path with the wrong method is also a 404, not a 405.
  EXPECT_EQ(Serve("GET", "/api/v1/get-columns").Status(), 404);
  // A superfluous trailing slash is redirected. GET gets 301, but POST gets 307, which obliges the
  // client to repeat the method and the body; after a 301 many clients would switch to GET and
  // lose the body.
  EXPECT_EQ(Serve("GET", "/api/v1/info/").Status(), 301);
  EXPECT_EQ(Serve("POST", "/api/v1/get-columns/").Status(), 307);
  EXPECT_EQ(Serve("POST", "/api/module/v1/check-connection", R"({"connect_fields":[]})").Status(), 200);
  EXPECT_EQ(Serve("GET", "/swagger/doc.json").Status(), 200);
}

TEST_F(RouterTest, PolledRoutesAreMeasuredButNotLogged) {
  EXPECT_EQ(Serve("GET", "/api/health-check").Status(), 200);
  Serve("GET", "/nowhere");
  // Taken before the first scrape. Two requests were served and one line is expected, so the
  // health check left none while the unknown path was logged.
  auto lines = log.Texts();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "info incoming request | StatusCode=404 | Method=GET | Path=/nowhere");
  auto metrics = Serve("GET", "/metrics_v2");
  EXPECT_NE(metrics.body.find(
                "http_requests_total{code=\"200\",method=\"get\",path=\"/api/health-check\",service=\"file-xml\"} 1"),
            std::string::npos)
      << metrics.body;
  // A request that matches no route is counted under an empty path, so arbitrary URLs do not each
  // add a series.
  EXPECT_NE(metrics.body.find("http_requests_total{code=\"404\",method=\"get\",path=\"\",service=\"file-xml\"} 1"),
            std::string::npos);
  // The source documents' work figures sit beside the request metrics.
  for (const char* family :
       {"# TYPE xml_source_documents_read_total counter", "# TYPE xml_source_document_bytes_read_total counter",
        "# TYPE xml_source_rows_sent_total counter", "# TYPE xml_source_parse_failures_total counter",
        "# TYPE xml_source_temp_file_bytes gauge",
        "xml_source_documents_read_total{endpoint=\"load-data\",result=\"error\",service=\"file-xml\"}"})
    EXPECT_NE(metrics.body.find(family), std::string::npos) << family << "\n" << metrics.body;
  // They are the figures handed to the router, read at each scrape.
  doc_stats->Read(internal::file_xml::plugin_service::Endpoint::kLoadData, false);
  // Set straight in the shared object. The router was built and already scraped once while the
  // figure was still untouched, so 12 can only appear if the value is read again.
  doc_stats->rows = 12;
  metrics = Serve("GET", "/metrics_v2");
  // These expectations end in a line break, so the value is matched whole: "12\n" would not accept
  // 120. The "ok" series must be present with 0 although no read has succeeded yet.
  for (const char* line :
       {"xml_source_documents_read_total{endpoint=\"load-data\",result=\"error\",service=\"file-xml\"} 1\n",
        "xml_source_documents_read_total{endpoint=\"load-data\",result=\"ok\",service=\"file-xml\"} 0\n",
        "xml_source_rows_sent_total{service=\"file-xml\"} 12\n"})
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\n" << metrics.body;
}


// Walks a JSON value and reports every "$ref" found.
void CollectRefs(const boost::json::value& v, std::vector<std::string>& out) {
  if (const auto* o = v.if_object()) {
    for (const auto& [k, child] : *o) {
      // Only a string counts as a reference; a member that happens to be called "$ref" but holds
      // an object is still walked by the call below.
      if (k == "$ref" && child.is_string()) out.emplace_back(child.as_string());
      CollectRefs(child, out);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& child : *a) CollectRefs(child, out);
  }
}

// An absent key gives an empty vector, so a missing "tags" or "consumes" shows up as an ordinary
// mismatch with the expected one-element list.
std::vector<std::string> Strings(const boost::json::object& op, std::string_view key) {
  std::vector<std::string> out;
  if (const auto* a = op.if_contains(key))
    for (const auto& v : a->as_array()) out.emplace_back(v.as_string());
  return out;
}

// The description and the route table cannot drift apart: every served route
// but the Prometheus exposition and the page itself is documented under the
// path where it is served, with its method, tag, parameters and content types,
// and nothing else is documented.
TEST_F(RouterTest, DescriptionDocumentsEveryRoute) {
  // One row of expectations for a served route. `deprecated` comes last with a default, so only
  // the deprecated route has to name it.
  struct Op {
    std::string tag;
    std::string body;  // request record, a body parameter "query"; empty: none
    std::string consumes, produces;
    bool deprecated = false;
  };
  const std::string json = "application/json", stream = "application/x-json-stream",
                    file = "application/octet-stream";
  // Keyed by method, a space and the pattern in the router's own syntax (":id", not "{id}"),
  // because the loop looks rows up with exactly that text.
  const std::map<std::string, Op> expected = {
      {"GET /api/health-check", {"Internal", "", json, json}},
      {"GET /api/v1/metrics", {"metrics", "", json, json, true}},
      {"GET /api/v1/info", {"Module", "", json, json}},
      {"POST /api/v1/get-columns", {"Module", "plugin_client.GetColumnsRequest", json, json}},
      {"POST /api/v1/load-data", {"Module", "plugin_client.LoadDataRequest", json, "application/x-ndjson"}},
      {"POST /api/v1/dataset-list", {"Module", "plugin_client.DatasetListRequest", json, json}},
      {"POST /api/v1/dataset-table", {"Module", "plugin_client.DatasetTableRequest", json, json}},
      {"POST /api/v1/get-rows", {"Module", "plugin_client.GetRowsRequest", json, json}},
      {"POST /api/v1/get-dsn", {"Module", "plugin_client.GetDSNRequest", json, json}},
      {"POST /api/v1/aggregate", {"Module", "plugin_client.GetAggregateRequest", json, json}},
      {"POST /api/v1/count-aggregate", {"Module", "plugin_client.CountAggregateRequest", json, json}},
      {"POST /api/v1/table-list", {"Module", "plugin_client.TableListRequest", json, json}},
      {"GET /api/v1/aggregate-func-implemented", {"Module", "", json, json}},
      {"POST /api/v1/export", {"Module", "", stream, file}},
      {"POST /api/v1/archive", {"Module", "", json, json}},
      {"POST /api/v1/archive/:id/:page_name/export", {"Module", "", stream, json}},
      {"POST /api/v1/archive/:id/download", {"Module", "", json, file}},
      {"POST /api/module/v1/check-connection", {"Module", "plugin_client.ConnectRequest", json, json}},
  };
  const auto doc = boost::json::parse(docs::SwaggerJSON());
  const auto& paths = doc.at("paths").as_object();
  const auto& definitions = doc.at("definitions").as_object();

  std::set<std::string> served;
  for (const auto& [method, pattern] : router->Routes()) {
    // Skipped before the lookup: neither has a row in `expected`, and the missing row would end
    // the test.
    if (pattern == "/metrics_v2" || pattern == "/swagger/*any") continue;
    const std::string route = method + " " + pattern;
    served.insert(route);
    SCOPED_TRACE(route);
    auto want = expected.find(route);
    ASSERT_NE(want, expected.end()) << "a route missing from this test's table";

    // ":id" is "{id}" in the description; the route's parameters are its path parameters.
    std::string path;
    std::set<std::string> path_params;
    // Takes one segment per turn, each with its leading slash; the search starts at i + 1 to step
    // over that slash. "/api/v1/archive/:id/download" is cut into "/api", "/v1", "/archive",
    // "/:id" and "/download", and only "/:id" is rewritten, to "/{id}". After the last segment no
    // slash is found and i jumps to the end.
    for (size_t i = 0; i < pattern.size();) {
      size_t end = pattern.find('/', i + 1);
      std::string seg = pattern.substr(i, end == std::string::npos ? std::string::npos : end - i);
      // The size test comes first because a lone "/" has no second character to look at.
      if (seg.size() > 1 && seg[1] == ':') {
        path_params.insert(seg.substr(2));
        seg = "/{" + seg.substr(2) + "}";
      }
      path += seg;
      i = end == std::string::npos ? pattern.size() : end;
    }
    std::string lower = method;
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and plain char may be signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto* item = paths.if_contains(path);
    // Fatal on purpose: the next line dereferences `item`.
    ASSERT_TRUE(item && item->as_object().contains(lower)) << "not documented under " << path;
    const auto& op = item->at(lower).as_object();

    EXPECT_EQ(Strings(op, "tags"), std::vector<std::string>{want->second.tag});
    EXPECT_EQ(Strings(op, "consumes"), std::vector<std::string>{want->second.consumes});
    EXPECT_EQ(Strings(op, "produces"), std::vector<std::string>{want->second.produces});
    const auto* deprecated = op.if_contains("deprecated");
    // An absent member counts as not deprecated.
    EXPECT_EQ(deprecated && deprecated->as_bool(), want->second.deprecated);

    std::set<std::string> doc_path_params;
    std::string doc_body;
    size_t params = 0;
    if (const auto* list = op.if_contains("parameters")) {
      for (const auto& p : list->as_array()) {
        // Counts parameters of every kind, so one that is neither "path" nor "body" still upsets
        // the total compared below.
        ++params;
        const std::string in(p.at("in").as_string()), name(p.at("name").as_string());
        EXPECT_TRUE(p.at("required").as_bool()) << name;
        if (in == "path") {
          doc_path_params.insert(name);
          EXPECT_EQ(p.at("type"), "string") << name;
        } else if (in == "body") {
          EXPECT_EQ(name, "query");
          doc_body = std::string(p.at("schema").at("$ref").as_string());
        }
      }
    }
    EXPECT_EQ(doc_path_params, path_params);
    EXPECT_EQ(doc_body, want->second.body.empty() ? "" : "#/definitions/" + want->second.body);
    EXPECT_EQ(params, path_params.size() + (want->second.body.empty() ? 0 : 1)) << "unexpected parameters";
    EXPECT_TRUE(op.at("responses").as_object().contains("200"));
    EXPECT_EQ(op.at("responses").at("400").at("schema").at("$ref"), "#/definitions/server_errors.ResponseError");
  }
  // Each served route was found in `expected`, so `served` is a subset of it and equal sizes mean
  // equal sets.
  EXPECT_EQ(served.size(), expected.size()) << "a route of this test's table is not served";

  // The same argument the other way round: each served route was found in the description, so a
  // larger count means an operation without a route.
  size_t documented = 0;
  for (const auto& [path, methods] : paths) documented += methods.as_object().size();
  EXPECT_EQ(documented, served.size()) << "an operation that no route serves";

  std::vector<std::string> refs;
  CollectRefs(doc, refs);
  // Without this, a description with no references at all would pass the loop unchecked.
  EXPECT_FALSE(refs.empty());
  for (const auto& ref : refs) {
    ASSERT_TRUE(ref.starts_with("#/definitions/")) << ref;
    // 14 is the length of "#/definitions/"; what follows is the key to look up.
    EXPECT_TRUE(definitions.contains(ref.substr(14))) << ref << " is not defined";
  }
}

// Port 0 is refused too, although a plain bind would take it as a request for any free port. The
// port travels as a 64-bit number, so 70000 reaches the check as it is; cut to 16 bits it would
// have become 4464.
TEST_F(RouterTest, PortOutsideTheTcpRangeEndsStartWithAClearError) {
  for (std::int64_t port : {0L, 70000L, -1L}) {
    auto server = NewServer(router, {"127.0.0.1", port, {}, 0}, log);
    tools::Error err = server->Start(Context());
    EXPECT_NE(err.What().find("HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:" + std::to_string(port) +
                              ": invalid port"),
              std::string::npos)
        << err.What();
  }
}

}  // namespace
}  // namespace api::http
