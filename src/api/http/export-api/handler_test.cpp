/*
 * Drives the export handlers through a router with in-memory requests and a recording writer. Most
 * tests use the fixture, which joins the handlers to the real XML use case over a temporary
 * directory, so that answers, log lines and files left on disk can all be checked. Special body
 * readers then fail, throw or end the request part way, to show that a broken body is not answered
 * as a success and costs the archive it was meant for. The last test swaps in a use case that
 * throws and counts threads, to prove that reading stops with the request.
 */
#include "api/http/export-api/handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "api/http/router.hpp"
#include "internal/export-tools/export_body_testing.hpp"
#include "internal/export-tools/test_fakes.hpp"
#include "internal/export-tools/xml_export.hpp"
#include "internal/file-xml/plugin-use-case/use_case.hpp"
#include "tools/testing/logger.hpp"
#include "tools/web/testing.hpp"

namespace api::http::export_api {
namespace {

using tools::Context;
namespace ps = internal::file_xml::plugin_service;
namespace et = internal::export_tools;
namespace pc = tools::remote::plugin_client;

using tools::testing::RecordingLogger;

// The latest error line, "" if none (the answer's error text is logged, not
// sent, for a 500).
std::string LastError(const RecordingLogger& log) {
  const auto errors = log.Messages(tools::Level::kError);
  return errors.empty() ? "" : errors.back();
}

// Fills the constructor's need for a reading service. Exports write what the request brings, so a
// test that ended up in GetXml would get an error, not made-up data.
class NoReader : public ps::Service {
 public:
  tools::Result<ps::XMLScheme> GetXml(const Context&, const std::vector<tools::types::FieldValue>&) override {
    return tools::Fail(tools::Error::New("unused"));
  }
  tools::types::ColumnType DetectBaseType(std::string_view) const override { return {}; }
};

// Members are destroyed in reverse order, so the router and the handler go before the log they
// refer to and before the directory that holds the export files. Keep tmp and log declared first.
class ExportApiTest : public ::testing::Test {
 protected:
  ExportApiTest() {
    auto rest = std::make_shared<internal::rest_service::Service>(log);
    auto uc = internal::file_xml::plugin_use_case::NewUseCase(std::make_shared<NoReader>(),
                                                              std::make_shared<ps::DocumentStats>(), tmp.path(), log);
    handler = NewHandler(rest, uc, log);
    auto v1 = router.Group("/api/v1");
    // The routes are registered by hand with the same parameter names, id and page_name, that the
    // handlers bind; a different name here would make the binding fail.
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
  // Replaces the test request's own body with a custom reader. The request holds only a pointer,
  // so the reader has to outlive this call.
  tools::web::RecordingWriter PostFrom(const std::string& target, tools::web::BodyReader& body) {
    tools::web::TestRequest r("POST", target);
    r.req.body = &body;
    tools::web::RecordingWriter w;
    router.ServeHTTP(r.req, w, Context());
    return w;
  }
  static std::string Error(const std::string& body) {
    auto m = body.find("\"error\":\"");
    return m == std::string::npos ? "" : body.substr(m + 9, body.find('"', m + 9) - m - 9);
  }
  std::string NewArchive() {
    // The body is there to show that creating an archive does not look at it.
    auto w = Post("/api/v1/archive", "ignored");
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.body.rfind("{\"id\":\"", 0), 0u) << w.body;
    // The prefix {"id":" takes 7 characters and the closing "} takes 2, hence the 9. For
    // {"id":"abc"}, 12 long, this cuts 3 characters from position 7.
    return w.body.substr(7, w.body.size() - 9);
  }
  static std::string Message(const std::string& body) {
    auto m = body.find("\"message\":\"");
    // The marker "message":" is 11 characters long, and the text runs to the next quote. A message
    // with an escaped quote would be cut there, so this suits plain texts only.
    return m == std::string::npos ? "" : body.substr(m + 11, body.find('"', m + 11) - m - 11);
  }

  et::testing::TestDir tmp;  // the exports' temporary files
  RecordingLogger log;
  std::shared_ptr<Handler> handler;
  tools::web::Router router;
};

// The start of most bodies below: two columns, so a fitting row has two values. Rows follow
// directly, with or without white space between them.
const std::string kColumns = R"([{"name":"id","column_type":"int"},{"name":"title","column_type":"string"}])";

TEST_F(ExportApiTest, ExportWritesTheDocumentAsAFile) {
  // The long number changes in its last digits: doubles of that size lie 128 apart, and
  // 972340869415089700 is only 36 away from the value sent, so both stand for the same double. The
  // null turns into the text <nil>, which is then escaped, as is the ampersand. The rows are
  // separated by a newline, by nothing and by a space, and all three are read.
  auto w = Post("/api/v1/export", kColumns + "\n[1,\"a\"]\n[972340869415089664,null][2.5, \"b&c\"]");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/octet-stream");
  EXPECT_GE(w.flushes, 1) << "the head goes out before the body";
  EXPECT_EQ(w.body,
            "<xmlExportScheme><Columns>id</Columns><Columns>title</Columns><FieldTypes>int</FieldTypes>"
            "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></Items>"
            "<Items><Field>972340869415089700</Field><Field>&lt;nil&gt;</Field></Items>"
            "<Items><Field>2.5</Field><Field>b&amp;c</Field></Items></xmlExportScheme>");
  // Columns without rows are a complete export, not an error: the document has its head and no
  // items.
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
  // The same damage is answered differently by place. A column list that cannot be read is a 400,
  // while a row that breaks off or nests 20000 deep after a good one is a 500. Wrong row lengths
  // and oversized values are the caller's to correct, so they are 400 with a message of their own.
  for (const auto& tc : std::vector<Case>{
           {"", 400, "invalid json format"},
           {"{\"name\":1}", 400, "invalid json format"},
           {kColumns + "[1,\"a\",3]", 400, "num of expected and actual columns mismatch"},
           {kColumns + "[1,\"a\"][1,", 500, ""},
           {kColumns + "[1,\"a\"]" + std::string(20000, '[') + std::string(20000, ']'), 500, ""},
           {"[" + std::string(20000, '[') + std::string(20000, ']') + "]", 400, "invalid json format"},
           {kColumns + "[1,\"" + std::string(et::kMaxValueBytes, 'x') + "\"]", 400, "row or value too large"},
       }) {
    auto w = Post("/api/v1/export", tc.body);
    EXPECT_EQ(w.Status(), tc.status) << tc.body.substr(0, 200);
    // An empty message marks the 500 cases, whose error text goes to the log and not to the
    // client; only the status is compared.
    if (!tc.message.empty()) {
      EXPECT_EQ(Message(w.body), tc.message) << w.body.substr(0, 500);
    }
  }
  auto mismatch = Post("/api/v1/export", kColumns + "[1,\"a\",3]");
  EXPECT_NE(mismatch.body.find("\"error\":\"got row with 3 columns, but expected 2\""), std::string::npos)
      << mismatch.body;
  // A row of a million values keeps two of them, and still reports its length.
  std::string wide = kColumns + "[1";
  // The opening 1 and 999,999 more make the million values that the error has to count.
  for (int i = 1; i < 1'000'000; ++i) wide += ",1";
  auto long_row = Post("/api/v1/export", wide + "]");
  EXPECT_EQ(long_row.Status(), 400);
  EXPECT_NE(long_row.body.find("\"error\":\"got row with 1000000 columns, but expected 2\""), std::string::npos)
      << long_row.body;
}

TEST_F(ExportApiTest, ArchiveLifecycle) {
  const std::string id = NewArchive();
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/first/export", kColumns + "[1,\"a\"]").Status(), 200);
  // A page without rows is accepted as well.
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/second/export", kColumns).Status(), 200);
  auto zip = Post("/api/v1/archive/" + id + "/download");
  EXPECT_EQ(zip.Status(), 200);
  // Zip records start with these two letters, and entry names are stored uncompressed, so a page
  // name can be searched for in the raw bytes.
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_NE(zip.body.find("first"), std::string::npos);
  // A download uses the archive up: the same id is unknown the second time.
  auto again = Post("/api/v1/archive/" + id + "/download");
  EXPECT_EQ(again.Status(), 400);
  EXPECT_EQ(Message(again.body), "archive with provided id not exist or in use");
  EXPECT_NE(again.body.find("\"error\":\"archive not exist or in use\""), std::string::npos) << again.body;
}

// A served export has no use for its file: the disk space and the pending
// removal go with the answer, not minutes later.
TEST_F(ExportApiTest, ServedExportsLeaveNoFileBehind) {
  // Every request writes a file of its own, so leftovers would pile up quickly; the directory has
  // to be empty as soon as the last answer is in.
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(Post("/api/v1/export", kColumns + "[1,\"a\"]").Status(), 200);
  EXPECT_TRUE(tmp.Files().empty());

  // The good first row means the export is already under way when the mismatch shows, and its file
  // still has to go.
  EXPECT_EQ(Post("/api/v1/export", kColumns + "[1,\"a\"][1,\"a\",3]").Status(), 400);
  EXPECT_TRUE(tmp.Files().empty());

  const std::string id = NewArchive();
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/first/export", kColumns + "[1,\"a\"]").Status(), 200);
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/second/export", kColumns + "[2,\"b\"]").Status(), 200);
  // Both pages share the archive's one file, which stays until the download.
  EXPECT_EQ(tmp.Files().size(), 1u);
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/download").Status(), 200);
  EXPECT_TRUE(tmp.Files().empty());

  // 10000 served exports, one failed export and one archive make 10002 files, each reported as
  // deleted.
  EXPECT_EQ(log.Count("use_case - CreateTmpFile deleted file:"), 10002u);
  EXPECT_EQ(log.Count("Remove failed"), 0u);
}

TEST_F(ExportApiTest, UnknownArchiveWithALongBodyIsAnsweredPromptly) {
  std::string body = kColumns;
  // With an unknown id nobody takes these 1000 rows. A request that waited for them to be consumed
  // would hang, and the time limit below is there to catch that.
  for (int i = 0; i < 1000; ++i) body += "[1,\"a\"]";
  auto start = std::chrono::steady_clock::now();
  auto w = Post("/api/v1/archive/nope/page/export", body);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(Message(w.body), "archive with provided id not exist or in use");
}

TEST_F(ExportApiTest, MismatchInAPageDropsTheArchive) {
  const std::string id = NewArchive();
  // One value for two columns: a row that is too short is refused like one that is too long. The
  // failed page takes the whole archive with it, so the download finds nothing.
  auto bad = Post("/api/v1/archive/" + id + "/p/export", kColumns + "[1]");
  EXPECT_EQ(Message(bad.body), "num of expected and actual columns mismatch");
  EXPECT_EQ(Message(Post("/api/v1/archive/" + id + "/download").body), "archive with provided id not exist or in use");
}

TEST_F(ExportApiTest, WhatTheWriterCanWriteIsNeverRefused) {
  // The UTF-8 bytes of U+FFFD, the replacement character expected in place of each piece of text
  // that cannot be encoded.
  const std::string fffd = "\xEF\xBF\xBD";
  // A byte that is not UTF-8 in a column name and in a value, deep nesting and
  // a lone surrogate escape.
  const std::string deep = std::string(9000, '[') + std::string(9000, ']');
  auto w = Post("/api/v1/export", "[{\"name\":\"n\xFF\",\"column_type\":\"t\"}]"
                                  "[\"caf\xE9\"][\"\\ud800\"][" + deep + "]");
  ASSERT_EQ(w.Status(), 200) << w.body.substr(0, 300);
  const std::string head = "<xmlExportScheme><Columns>n" + fffd + "</Columns><FieldTypes>t</FieldTypes>" +
                           "<Items><Field>caf" + fffd + "</Field></Items><Items><Field>" + fffd + "</Field></Items>";
  EXPECT_EQ(w.body.substr(0, head.size()), head);
  // Searches for a long run of brackets right after the tag rather than spelling out the whole
  // value; a deeper run matches too.
  EXPECT_NE(w.body.find("<Items><Field>" + std::string(8999, '[')), std::string::npos);
}

TEST_F(ExportApiTest, PageNamesThatEscapeAFolderAreRefusedAndCreateNothing) {
  const std::string id = NewArchive();
  // Names with a slash never reach the handler as one path parameter; the
  // check covers them all the same.
  for (std::string name : {"..\\x", "a\\b", "..", "C:x", "c:", "a\x01b", "a\x7f"}) {
    auto w = Post("/api/v1/archive/" + id + "/" + name + "/export", kColumns + "[1,\"a\"]");
    EXPECT_EQ(w.Status(), 400) << name;
    EXPECT_EQ(Message(w.body), "invalid page name") << name << " " << w.body;
  }
  // The archive is untouched: still there, without entries.
  auto zip = Post("/api/v1/archive/" + id + "/download");
  EXPECT_EQ(zip.Status(), 200);
  // A zip without entries is just its end record: the 4-byte signature and 18 zero bytes for the
  // counts, sizes, offset and comment length, 22 bytes in all.
  EXPECT_EQ(zip.body, std::string("PK\x05\x06") + std::string(18, '\0'));
}

// A page whose body breaks off is an error for the caller and for the archive.
TEST_F(ExportApiTest, PageCutShortIsNotKeptInTheArchive) {
  const std::string id = NewArchive();
  EXPECT_EQ(Post("/api/v1/archive/" + id + "/good/export", kColumns + "[1,\"a\"]").Status(), 200);
  std::string body = kColumns;
  // 5000 rows of 7 bytes put 35000 bytes of good input before the break, so rows have been coming
  // in for a while when the end is found.
  for (int i = 0; i < 5000; ++i) body += "[1,\"a\"]";
  body += "[2,\"b";
  auto bad = Post("/api/v1/archive/" + id + "/bad/export", body);
  EXPECT_EQ(bad.Status(), 500);
  // Reported once: the writer saw it as the end of its rows.
  EXPECT_EQ(LastError(log),
            "rest-service ResponseError: use_case useCase ExportToArchive DoForArchive failed: export_tools "
            "ZipArchivesManager DoForArchive cb failed: use_case useCase ExportToArchive exportTo failed: use_case "
            "useCase exportTo Recv failed: plugin_api - getRowsChan Decode failed: json: unexpected EOF (at byte " +
                std::to_string(body.size()) + ")");
  // The good page is lost too: an archive is dropped as a whole, not page by page.
  EXPECT_EQ(Message(Post("/api/v1/archive/" + id + "/download").body), "archive with provided id not exist or in use");
}

// A body that fails to read, or a reader that throws, ends the request with an
// error; the process goes on.
TEST_F(ExportApiTest, ReaderFailuresBecomeTheRequestsError) {
  // The first read delivers the columns, one whole row and the start of a second, so the failure
  // comes in the middle of a row. Each later read fails in the way that mode picks.
  struct Body : tools::web::BodyReader {
    explicit Body(int mode) : mode(mode) {}
    tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (calls++ == 0) {
        const std::string head = kColumns + "[1,\"a\"][2,";
        head.copy(buf, std::min(n, head.size()));
        return std::min(n, head.size());
      }
      if (mode == 0) throw std::bad_alloc();
      // An int is not a std::exception, so only a catch-all handler can stop it, and there is no
      // text to report: hence "unknown exception" below.
      if (mode == 1) throw 42;
      return tools::Fail(tools::Error::New("connection reset by peer"));
    }
    int mode;
    int calls = 0;
  };
  const std::string want[] = {"plugin_api - getRowsChan Decode failed: std::bad_alloc",
                              "plugin_api - getRowsChan Decode failed: unknown exception",
                              "plugin_api - getRowsChan Decode failed: connection reset by peer"};
  for (int mode = 0; mode < 3; ++mode) {
    Body body(mode);
    auto w = PostFrom("/api/v1/export", body);
    EXPECT_EQ(w.Status(), 500) << mode;
    EXPECT_NE(LastError(log).find(want[mode]), std::string::npos) << LastError(log);
    const std::string id = NewArchive();
    // A fresh reader, because the one above has already spent its good first read.
    Body page_body(mode);
    EXPECT_EQ(PostFrom("/api/v1/archive/" + id + "/p/export", page_body).Status(), 500);
    EXPECT_EQ(Post("/api/v1/archive/" + id + "/download").Status(), 400);
  }
}

// The export package's timed body as the request's body.
class TimedRequestBody : public tools::web::BodyReader {
 public:
  template <class... Args>
  explicit TimedRequestBody(Args&&... args) : body(std::forward<Args>(args)...) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override { return body.Read(buf, n); }
  et::testing::TimedBody body;
};

// The same end seen from the routes: no 200 for a plain export, and a page
// cut so is not kept (the archive goes, as for any failed page).
TEST_F(ExportApiTest, ARequestEndedMidBodyIsNotAnsweredAsASuccess) {
  const std::string id = NewArchive();
  for (const std::string& target : std::vector<std::string>{"/api/v1/export", "/api/v1/archive/" + id + "/p/export"}) {
    // Each target needs its own context: once cancelled, a context stays so, and the second
    // request would be over before it began.
    auto [ctx, cancel] = tools::WithCancel(tools::Context());
    TimedRequestBody body(ctx, cancel, 0, 0, 6);
    tools::web::TestRequest r("POST", target);
    r.req.body = &body;
    tools::web::RecordingWriter w;
    // The cancellable context is passed in place of the empty one used by Post, so that ending it
    // reaches the export.
    router.ServeHTTP(r.req, w, ctx);
    EXPECT_NE(w.Status(), 200) << target;
    // The closing tag comes last in a document, so its absence shows that no complete one was
    // sent.
    EXPECT_EQ(w.body.find("</xmlExportScheme>"), std::string::npos) << target;
  }
  EXPECT_EQ(Message(Post("/api/v1/archive/" + id + "/download").body), "archive with provided id not exist or in use");
}

// A use case that throws from its export, after taking one batch. Not the
// shared fake: only the ownership test below needs an exporter, and one that throws.
class ThrowingUseCase : public internal::plugin_use_case::Interface,
                        public internal::plugin_use_case::ExporterInterface {
 public:
  tools::Error CheckConnection(const Context&, const pc::ConnectRequest&) override { return {}; }
  tools::Result<pc::GetColumnsResponse> GetColumns(const Context&, const pc::GetColumnsRequest&) override {
    return pc::GetColumnsResponse{};
  }
  pc::InfoResponse Info(const Context&) override { return {}; }
  internal::plugin_use_case::LoadStreams LoadData(const Context&, pc::LoadDataRequest) override { return {}; }
  tools::Result<std::string> CreateArchive(const Context&) override { return std::string("a"); }
  tools::Result<std::unique_ptr<tools::ReadCloser>> DownloadArchive(const Context&, const std::string&) override {
    return tools::Fail(tools::Error::New("no"));
  }
  tools::Result<std::unique_ptr<tools::ReadCloser>> Export(const Context& ctx,
                                                           const internal::plugin_use_case::ExportParams& p) override {
    // Taking a batch first makes sure that reading has begun when the exception is thrown; a throw
    // before that would leave nothing running to stop.
    tools::Error end;
    (void)p.RowsChan->Recv(ctx, &end);
    throw std::runtime_error("use case failed");
  }
  tools::Error ExportToArchive(const Context&, const internal::plugin_use_case::ArchiveParams&,
                               const internal::plugin_use_case::ExportParams&) override {
    // Throws without receiving, so here the reader is left with rows that nobody will take.
    throw std::runtime_error("use case failed");
  }
};

// The reader never outlives the request, even when the use case throws: the
// body it reads is gone right after, and no read may come later. The thread
// that reads the (endless) body has ended by the time the request has: only
// then can no read come later.
TEST(ExportApiOwnershipTest, ReaderIsJoinedWhenTheUseCaseThrows) {
  // These are static because a local class cannot use the automatic variables of the function
  // around it. They also stay valid after the body is gone, which is when a late read would have
  // to be counted.
  static std::atomic<bool> body_gone{false};
  static std::atomic<int> reads_after{0};
  static std::atomic<int> reader_threads{0}, reader_threads_ended{0};
  struct ThreadEnd {
    ThreadEnd() { ++reader_threads; }
    ~ThreadEnd() { ++reader_threads_ended; }  // as the thread exits, before a join returns
  };
  static const std::thread::id caller = std::this_thread::get_id();
  struct Body : tools::web::BodyReader {
    ~Body() override { body_gone = true; }
    tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
      if (body_gone) ++reads_after;
      // Reads on the test's own thread are not counted. On another thread the marker is built at
      // the first read and destroyed when that thread exits, so a thread counts once however often
      // it reads.
      if (std::this_thread::get_id() != caller) {
        thread_local ThreadEnd mark;
        (void)mark;
      }
      // Stands for a slow client: the reader is still reading when the use case throws.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (calls++ == 0) {
        kColumns.copy(buf, std::min(n, kColumns.size()));
        return std::min(n, kColumns.size());
      }
      // An endless body of rows, 4 KiB a read, cut wherever a read ends.
      const std::string row = "[1,\"a\"]";
      const std::size_t k = std::min<std::size_t>(n, 4096);
      // The position in the row carries over between reads. A row is 7 bytes and 4096 is 585 rows
      // and one byte, so a full first read ends after a lone bracket and the next starts with the
      // 1.
      for (std::size_t i = 0; i < k; ++i) buf[i] = row[(sent + i) % row.size()];
      sent += k;
      return k;
    }
    int calls = 0;
    std::size_t sent = 0;
  };
  RecordingLogger log;
  auto h = NewHandler(std::make_shared<internal::rest_service::Service>(log), std::make_shared<ThrowingUseCase>(), log);
  for (const std::string target : {"/api/v1/export", "/api/v1/archive/a/p/export"}) {
    body_gone = false;
    {
      // Declared before the router and the request, so it is still alive while they run. The end
      // of this block destroys it and sets body_gone before the checks below.
      Body body;
      tools::web::TestRequest r("POST", target);
      r.req.body = &body;
      tools::web::Router router;
      // Uses the program's own route table, unlike the fixture.
      api::http::RegisterHandlers(router, {.ExportApiHandler = h});
      tools::web::RecordingWriter w;
      EXPECT_THROW(router.ServeHTTP(r.req, w, Context()), std::runtime_error) << target;
    }
    EXPECT_GT(reader_threads.load(), 0) << target << ": the body is read on a thread of its own";
    // Checked straight after the request, without waiting: a reader that was merely told to stop
    // might still be running. The counters are not reset between targets, so the second round
    // compares totals.
    EXPECT_EQ(reader_threads_ended.load(), reader_threads.load()) << target;
    EXPECT_EQ(reads_after.load(), 0) << target;
  }
}

}  // namespace
}  // namespace api::http::export_api
