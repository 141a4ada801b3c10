/*
 * Runs the storage client over HTTP against one local server that plays both discovery and the
 * storage service. The fixture records every storage request in seen and answers with what the
 * test last passed to Answer; a test then compares the client's result, the recorded requests and
 * the number of lookups. The handlers work while the test is waiting in a call, so the recorded
 * requests are read through All(), which takes mu. Setting stall makes the storage side hold its
 * answers, which the cancellation test needs.
 */
#include "tools/remote/storage-client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/remote/pipe.hpp"
#include "tools/remote/testing.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::remote::storage_client {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using ::tools::testing::RecordingLogger;

// What the storage service saw of one request.
struct Seen {
  // The target is kept as it came over the wire, query included, so that tests can check its
  // escaping.
  std::string method, target, body, content_type;
  // A header that was not sent is nullopt and one sent empty is an empty string; the tests tell
  // the two apart.
  std::optional<std::string> module_name, auth;
};

// One server plays discovery (GET /api/v1/discovery/file-storage) and the
// storage service; discovery points at `back_url` (this server by default).
class StorageClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.router.GET("/api/v1/discovery/:name", {[this](web::Ctx& c) {
                        ++lookups;
                        std::lock_guard lk(mu);
                        // The default address carries a query with an escaped space, so the tests
                        // can see whether the base's query survives and how it is encoded.
                        c.JSON(200, R"({"name":")" + std::string(c.Param("name")) + R"(","back_url":")" +
                                        (back_url.empty() ? server.URL() + "?tenant=a%20b" : back_url) + "\"}");
                      }});
    auto storage = [this](web::Ctx& c) {
      // The body is read to its end before mu is taken, so a slow upload does not hold up other
      // users of the lock. A body that cannot be read is recorded as "?".
      Seen s{c.Req().method, c.Req().target, web::ReadAll(*c.Req().body).value_or("?"),
             std::string(c.Req().header.Get("Content-Type").value_or("")), {}, {}};
      if (auto v = c.Req().header.Get("Module-Name")) s.module_name = std::string(*v);
      if (auto v = c.Req().header.Get("Authentication")) s.auth = std::string(*v);
      int status;
      std::string body;
      {
        // One lock covers recording the request and copying the status and body, and it is
        // released before a stall, so All() works while a request is held.
        std::lock_guard lk(mu);
        seen.push_back(s);
        status = answer_status;
        body = answer_body;
      }
      // The counter goes up before the wait, which tells a test that its call has reached the
      // server. The wait is on the request's own context.
      if (stall) {
        ++stalled;
        c.Context().Wait();
      }
      c.Data(status, answer_type, body);
    };
    // The wildcard takes the storage paths and the health check alike; the discovery path has its
    // own handler above.
    for (const char* m : {"GET", "PUT", "POST", "DELETE"}) server.router.Handle(m, "/api/*rest", {storage});
    server.Start();
    // Made after Start because the discovery client is given the server's URL. Lookups and storage
    // calls share one HTTP client service.
    client = NewClient(http, discovery_client::NewClient(http, discovery_client::Config{"", "", "file-xml", "", "",
                                                                                        server.URL(), ""}),
                       "file-xml", {ClientWithLogger(&logger)});
  }

  // The answer stays in force for all later storage requests until the next call, retries
  // included.
  void Answer(int status, std::string body, std::string type = "application/json") {
    std::lock_guard lk(mu);
    answer_status = status;
    answer_body = std::move(body);
    answer_type = std::move(type);
  }
  // Returns a copy taken under the lock, so a test can walk through it while handlers may still
  // add requests.
  std::vector<Seen> All() {
    std::lock_guard lk(mu);
    return seen;
  }

  std::mutex mu;
  // Empty stands for the fixture's own server plus the "tenant" query; a test that sets it does so
  // before its first call, since the client keeps the address it has found.
  std::string back_url;
  std::vector<Seen> seen;
  int answer_status = 200;
  std::string answer_body;
  std::string answer_type = "application/json";
  std::atomic<bool> stall{false};
  std::atomic<int> stalled{0};  // requests held by `stall`
  std::atomic<int> lookups{0};
  FakeServer server;  // stopped before the data its handlers use goes away
  // Declared before client and so destroyed after it: the client holds only a plain pointer to it.
  RecordingLogger logger;
  std::shared_ptr<HTTPClientService> http = NewHTTPClientService();
  std::shared_ptr<Interface> client;
};

// The name and the original name differ in their capital letter, so mixing up the two fields would
// show.
const char kMeta[] =
    R"({"relative_path":"dir/a.xml","name":"a.xml","original_name":"A.xml","bucket_name":"b",)"
    R"("is_directory":false,"create_date":"2024-05-06T07:08:09Z","is_temporary":true,"time_to_live_nanoseconds":5})";

TEST_F(StorageClientTest, GetFromStorageStreamsTheFile) {
  Answer(200, "<rows><row/></rows>", "application/xml");
  auto file = client->GetFromStorage(Context::Background(), "dir/my file.xml", false);
  ASSERT_TRUE(file) << file.error().What();
  // "<rows><row/></rows>" has 6 + 6 + 7 = 19 characters.
  EXPECT_EQ(file->length, 19);
  EXPECT_EQ(ReadAllFrom(*file->body).value(), "<rows><row/></rows>");
  EXPECT_FALSE(file->body->Close());
  const Seen s = All().at(0);
  EXPECT_EQ(s.method, "GET");
  // The space in the path becomes "%20", while the re-encoded query writes its space as "+" and
  // puts "tenant" before "zip".
  EXPECT_EQ(s.target, "/api/module/v1/storage/dir/my%20file.xml?tenant=a+b&zip=false");
  EXPECT_EQ(s.module_name, std::optional<std::string>("file-xml"));
  // A context without an authentication record still sends the header, with an empty value.
  EXPECT_EQ(s.auth, std::optional<std::string>(""));

  // An authenticated request carries its user; zip=true.
  Context ctx = Context().WithValue(types::kAuthenticationInfoKey, types::AuthenticationInfo{0, "", false});
  ASSERT_TRUE(client->GetFromStorage(ctx, "x.xml", true));
  EXPECT_EQ(All().at(1).auth, std::optional<std::string>("eyJpZCI6MCwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ=="));
  EXPECT_TRUE(All().at(1).target.ends_with("&zip=true"));
  // The second call used the address found by the first.
  EXPECT_EQ(lookups.load(), 1);
}

TEST_F(StorageClientTest, StatusAnswersEndTheCallAfterOneAttempt) {
  Answer(404, "no such file");
  auto missing = client->GetFromStorage(Context::Background(), "gone.xml", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrFileNotFound));
  // Neither the status nor the body "no such file" shows up in the text of a 404.
  EXPECT_EQ(missing.error().What(),
            "tools storage_client client Get Do failed: tools discovery_client DiscoveryWrapper Do failed: "
            "attempts ended: file not found");

  Answer(500, "boom");
  auto failed = client->GetFromStorage(Context::Background(), "a.xml", false);
  ASSERT_FALSE(failed);
  // Nothing follows "response " because a streamed answer's body, here "boom", is not read for the
  // message.
  EXPECT_TRUE(failed.error().What().ends_with(
      "tools storage_client client Get response failed: status code 500 Internal Server Error - response "))
      << failed.error().What();

  // Operations that read the answer put its body into the message.
  Answer(409, "busy");
  EXPECT_TRUE(client->Delete(Context::Background(), "a.xml")
                  .What()
                  .ends_with("tools storage_client client Delete response failed: status code 409 Conflict - response busy"));
  // Three calls made three requests: no status answer was tried again, and none caused a new
  // lookup.
  EXPECT_EQ(All().size(), 3u);
  EXPECT_EQ(lookups.load(), 1);
}

TEST_F(StorageClientTest, UnreachableStorageGetsThreeAttemptsAndFourLookups) {
  std::uint16_t port;
  {
    // Starting a server and letting it go out of scope leaves a port number on which it no longer
    // listens, so connecting there fails.
    FakeServer gone;
    gone.Start();
    port = gone.Port();
  }
  {
    std::lock_guard lk(mu);
    back_url = "http://127.0.0.1:" + std::to_string(port);
  }
  auto r = client->GetFromStorage(Context::Background(), "a.xml", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with("tools storage_client client Get Do failed: tools discovery_client "
                                           "DiscoveryWrapper Do failed: attempts ended: tools storage_client "
                                           "client Get Get failed: Get \""))
      << r.error().What();
  // The failed attempts make the client ask discovery again, unlike the status answers of the test
  // above.
  EXPECT_EQ(lookups.load(), 4);
  EXPECT_EQ(logger.Count("tools discovery_client DiscoveryWrapper Do failed [2/3]"), 1u);
}

TEST_F(StorageClientTest, PathsThatLeaveTheEndpointAreRefused) {
  // Each entry has a segment that decodes to "." or "..", at the start, in the middle or at the
  // end, with hex digits in both cases.
  for (std::string bad : {"..", "../etc/passwd", "a/../../b", "./a", "a/.", "%2e%2e/x", "a/%2E%2e", "a/.%2E/b"}) {
    auto r = client->GetFromStorage(Context::Background(), bad, false);
    ASSERT_FALSE(r) << bad;
    const auto* se = As<server_errors::ServiceError>(r.error());
    ASSERT_NE(se, nullptr) << bad;
    EXPECT_EQ(se->Type, server_errors::kBadRequest);
    EXPECT_EQ(se->Title, "Bad request");
    EXPECT_EQ(se->Message, "invalid file path");
    EXPECT_EQ(se->HttpCode, 400);
  }
  EXPECT_TRUE(client->Delete(Context::Background(), "x/.."));
  // Here the static path is the refused part; the bucket and file names are ordinary.
  EXPECT_FALSE(client->MoveToStaticStorage(Context::Background(), RequestMoveToStaticStorage{"..", "b", "f"}));
  // The check comes ahead of discovery, so a refused path costs neither a lookup nor a storage
  // request.
  EXPECT_EQ(lookups.load(), 0);
  EXPECT_TRUE(All().empty());

  Answer(200, "");
  // Dots inside a longer segment, an escaped slash and an empty path are no dot segments and must
  // pass.
  for (std::string ok : {"", "a..b/..c", ".hidden/x.", "%2e%2ex", "a%2fb"})
    EXPECT_TRUE(client->GetFromStorage(Context::Background(), ok, false)) << ok;
  const auto all = All();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].target, "/api/module/v1/storage/?tenant=a+b&zip=false");
  // The path is taken as plain text, so its "%" is escaped to "%25": "%2e%2ex" arrives as
  // "%252e%252ex" and decodes to what the caller wrote.
  EXPECT_EQ(all[3].target, "/api/module/v1/storage/%252e%252ex?tenant=a+b&zip=false");
}

TEST_F(StorageClientTest, MetaOperationsSendTheirRequests) {
  Answer(200, kMeta);
  auto info = client->GetFileInfo(Context::Background(), "dir/a.xml");
  ASSERT_TRUE(info) << info.error().What();
  EXPECT_EQ(info->OriginalName, "A.xml");
  EXPECT_EQ(info->TimeToLiveNanoseconds, 5);
  ASSERT_TRUE(client->SaveFileToBucket(Context::Background(), "a.xml"));
  ASSERT_TRUE(client->UnpackZip(Context::Background(), "a.zip"));
  ASSERT_TRUE(client->MoveToStaticStorage(Context::Background(), RequestMoveToStaticStorage{"static/x", "bk", "x.xml"}));
  // These calls return an Error, which is false when nothing failed, so EXPECT_FALSE checks for
  // success.
  EXPECT_FALSE(client->MakePermanent(Context::Background(), "a.xml"));
  EXPECT_FALSE(client->MakeTmp(Context::Background(), "a.xml", std::chrono::minutes(1)));
  EXPECT_FALSE(client->Delete(Context::Background(), "a.xml"));

  const auto all = All();
  ASSERT_EQ(all.size(), 7u);
  // Entry i belongs to the i-th recorded request, so this list must keep the order of the calls
  // above.
  struct Want {
    std::string method, target;
  } want[] = {
      {"GET", "/api/module/v1/storage-meta/dir/a.xml"},
      {"POST", "/api/module/v1/storage/save-to-bucket/a.xml"},
      {"POST", "/api/module/v1/storage/unpack/a.zip"},
      {"POST", "/api/module/v1/storage/move-to-static/static/x?tenant=a+b"},
      {"POST", "/api/module/v1/storage/make-permanent/a.xml?tenant=a+b"},
      {"POST", "/api/module/v1/storage/make-temporary/a.xml?tenant=a+b"},
      {"DELETE", "/api/module/v1/storage/a.xml?tenant=a+b"},
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].method, want[i].method) << i;
    // Only the part before "?" is compared. For an entry without a query find gives npos, and
    // substr then keeps the whole text.
    EXPECT_TRUE(all[i].target.starts_with(want[i].target.substr(0, want[i].target.find('?')))) << all[i].target;
    EXPECT_EQ(all[i].module_name, std::optional<std::string>("file-xml")) << i;
  }
  EXPECT_EQ(all[3].body, R"({"relative_static_path":"static/x","bucket_name":"bk","file_name":"x.xml"})");
  // The client names no content type for this body, so it is guessed from the bytes, and JSON
  // passes as plain text.
  EXPECT_EQ(all[3].content_type, "text/plain; charset=utf-8");
  // One minute is 60 times 1000000000 nanoseconds.
  EXPECT_EQ(all[5].body, R"({"TimeToLiveNanoseconds":60000000000})");
  EXPECT_EQ(all[5].content_type, "application/json; charset=utf-8");

  // A 200 answer that does not decode counts as a transport failure: retried.
  Answer(200, "not json");
  auto bad = client->GetFileInfo(Context::Background(), "a.xml");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().What().find("tools storage_client client GetFileInfo Get failed: "), std::string::npos);
  // The seven requests from before plus three attempts make ten.
  EXPECT_EQ(All().size(), 10u);
}

TEST_F(StorageClientTest, HealthCheckCountsEveryAnswer) {
  Answer(503, "down");
  EXPECT_FALSE(client->HealthCheck(Context::Background()));
  const Seen s = All().at(0);
  // Without "zip" the base's query is left as it was: the space stays "%20" instead of turning
  // into "+".
  EXPECT_EQ(s.target, "/api/health-check?tenant=a%20b");
  EXPECT_FALSE(s.module_name);
}

// Splits a multipart body by its boundary into the parts' raw texts.
std::vector<std::string> Parts(const std::string& body, const std::string& content_type) {
  // The 9 is the length of "boundary=". In the body each boundary has two more dashes in front.
  const std::string boundary = "--" + content_type.substr(content_type.find("boundary=") + 9);
  std::vector<std::string> parts;
  std::size_t pos = body.find(boundary);
  while (pos != std::string::npos) {
    pos += boundary.size();
    // Two dashes right after a boundary mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t next = body.find("\r\n" + boundary, pos);
    // The 2 skips the line break after the boundary. The line break before the next boundary
    // belongs to the delimiter and is left out of the part.
    parts.push_back(body.substr(pos + 2, next - pos - 2));
    // next is at the line break, so 2 more characters bring pos to the boundary itself, where the
    // next round expects it.
    pos = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

TEST_F(StorageClientTest, UploadsStreamAMultipartForm) {
  Answer(200, kMeta);
  auto [r, w] = NewPipe();
  // The source writes from its own thread because a write to the pipe can block until PutFile
  // reads from the other end.
  std::thread source([w = w] {
    (void)w->Write("<a>");
    (void)w->Write("</a>");
    EXPECT_FALSE(w->Close());
  });
  auto meta = client->PutFile(Context::Background(), RequestPutFile{r, "a.xml"});
  source.join();
  ASSERT_TRUE(meta) << meta.error().What();
  EXPECT_EQ(meta->Name, "a.xml");

  auto tmp = client->PutFileTmp(Context::Background(),
                                RequestPutFileTmp{std::make_shared<BytesReadCloser>("x"), "t.xml", 90s});
  ASSERT_TRUE(tmp) << tmp.error().What();

  const auto all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "PUT");
  EXPECT_TRUE(all[0].target.starts_with("/api/module/v1/persistent-storage?")) << all[0].target;
  EXPECT_TRUE(all[0].content_type.starts_with("multipart/form-data; boundary="));
  EXPECT_EQ(all[0].module_name, std::optional<std::string>("file-xml"));
  // The two writes arrive as one part, "<a></a>": how the source was cut into chunks leaves no
  // trace in the form.
  EXPECT_EQ(Parts(all[0].body, all[0].content_type),
            std::vector<std::string>{"Content-Disposition: form-data; name=\"file\"; filename=\"a.xml\"\r\n"
                                     "Content-Type: application/octet-stream\r\n\r\n<a></a>"});

  EXPECT_TRUE(all[1].target.starts_with("/api/module/v1/storage?")) << all[1].target;
  // Both headers are missing altogether, not sent empty.
  EXPECT_FALSE(all[1].module_name);
  EXPECT_FALSE(all[1].auth);
  // The file part comes first and the time to live second, with 90 s written out in nanoseconds.
  EXPECT_EQ(Parts(all[1].body, all[1].content_type),
            (std::vector<std::string>{
                "Content-Disposition: form-data; name=\"file\"; filename=\"t.xml\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nx",
                "Content-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n90000000000"}));
}

TEST_F(StorageClientTest, AFailingSourceFailsTheUpload) {
  auto [r, w] = NewPipe();
  const Error broken = Error::New("disk gone");
  // Closed with the error before the upload begins, so the very first read of the file fails.
  w->CloseWithError(broken);
  auto meta = client->PutFile(Context::Background(), RequestPutFile{r, "a.xml"});
  ASSERT_FALSE(meta);
  // The source's error goes through the form's pipe, the request and several layers of wrapping,
  // and Is() still recognises it.
  EXPECT_TRUE(Is(meta.error(), broken)) << meta.error().What();
  EXPECT_NE(meta.error().What().find("tools storage_client client PutFile Put failed: "), std::string::npos);
}

TEST_F(StorageClientTest, CancellationEndsAStalledCallPromptly) {
  ASSERT_TRUE(client->HealthCheck(Context::Background()) == Error());  // resolves the URL
  stall = true;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled once the server holds the call, waiting to answer.
  std::thread canceller([this, cancel = cancel] {
    (void)::tools::testing::Eventually([&] { return stalled.load() > 0; });
    // Runs even if the wait above gave up, so a call that never arrives cannot leave the join
    // below waiting forever.
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetFromStorage(ctx, "a.xml", false);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // The server would hold the answer for longer, so a short time shows that the cancellation ended
  // the call.
  EXPECT_LT(took, 1s);
  ASSERT_FALSE(r);
  const auto* se = As<server_errors::ServiceError>(r.error());
  ASSERT_NE(se, nullptr) << r.error().What();
  // The caller receives a service error with code 502 rather than a bare cancellation.
  EXPECT_EQ(se->HttpCode, 502);
  // The cancelled attempt asks for a retry like other transport failures, so the retry message is
  // logged even though the call ends.
  EXPECT_TRUE(logger.WaitForCount("Retrying in", 1));
}

}  // namespace
}  // namespace tools::remote::storage_client
