/*
 * Runs the use case against a reader that parses an in-memory document, so loads use the real
 * producer threads, chunk plan and JSON writer without any file. The fixture's drain helper turns
 * a load into a list of texts, chunks first and an error last, which the tests compare byte for
 * byte. Reader and counters are built anew for each fixture test, and the document must be set
 * before the call that reads it. The remaining tests cover cancellation, joining of threads, size
 * caps, counters, the self-description and the parsing of column paths.
 */
#include "internal/file-xml/plugin-use-case/use_case.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "internal/file-xml/plugin-service/xml_parser.hpp"
#include "tools/json/codec.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/system/version.hpp"

namespace internal::file_xml::plugin_use_case {
namespace {

using ::tools::Context;
using ::tools::Error;
namespace types = ::tools::types;

using ::tools::testing::RecordingLogger;

// A reader that parses a document held in memory (or fails as told).
class FakeReader : public plugin_service::Service {
 public:
  ::tools::Result<plugin_service::XMLScheme> GetXml(const Context&, const std::vector<types::FieldValue>& fields) override {
    {
      // Loads run on threads of their own, several at once in the storm tests.
      std::lock_guard lk(mu);
      last_fields = fields;
    }
    // An error set here wins over throws; the fields have been recorded by then in both cases.
    if (fail) return ::tools::Fail(fail);
    if (throws) throws();
    return plugin_service::ParseXml(std::string_view(document));
  }
  types::ColumnType DetectBaseType(std::string_view t) const override { return plugin_service::DetectBaseType(t); }
  // GetXml reads document, fail and throws without the lock, so a test may change them only when
  // no load can still be inside GetXml.
  std::string document;
  Error fail;
  std::function<void()> throws;
  std::mutex mu;
  std::vector<types::FieldValue> last_fields;  // guarded by mu
};

// Row i holds the number i at position 0 and "v" plus i at position 1: Doc(2) gives ("0", "v0")
// and ("1", "v1"). Doc(0) still declares both columns.
std::string Doc(int rows) {
  std::string d = "<dataset><columns><item>a</item><item>b</item></columns>"
                  "<field_types><item>integer</item><item>varchar</item></field_types><items>";
  for (int i = 0; i < rows; ++i)
    d += "<item><field>" + std::to_string(i) + "</field><field>v" + std::to_string(i) + "</field></item>";
  return d + "</items></dataset>";
}

class UseCaseTest : public ::testing::Test {
 protected:
  // Drains a load into JSON chunk texts, then the error text (if any).
  std::vector<std::string> Load(std::vector<std::string> paths, std::int64_t limit, Context ctx = Context()) {
    pc::LoadDataRequest req;
    req.QueryFields = std::vector<types::FieldValue>{{"file", "a.xml", std::nullopt}};
    std::vector<types::ColumnInfo> cols;
    for (auto& p : paths) {
      // A load reads only Path from a column; the name is filler and does not reach the rows.
      types::ColumnInfo c;
      c.Name = "n";
      c.Path = p;
      cols.push_back(c);
    }
    req.Columns = cols;
    req.Limit = limit;
    auto streams = use_case->LoadData(ctx, req);
    std::vector<std::string> out;
    for (;;) {
      std::optional<pc::DataChunk> chunk;
      // Both queues must be watched together: they are unbuffered, so a failing producer stays
      // blocked on the error queue while a reader waits on data alone.
      std::optional<Error> err;
      ::tools::Select(Context(), ::tools::OnRecv<Error>(*streams.errors, [&](auto e) { err = e; }),
                      ::tools::OnRecv<pc::DataChunk>(*streams.data, [&](auto c) { chunk = std::move(c); }));
      if (err) {
        out.push_back("error: " + err->What());
        return out;
      }
      out.push_back(*::tools::json::Marshal(*chunk));
      // One chunk of a successful load is marked complete, and it is the last. A load that sent
      // neither it nor an error would block this loop for good, as the Select context never ends.
      if (chunk->Complete) return out;
    }
  }
  RecordingLogger quiet{RecordingLogger::Mode::kQuiet};  // outlives the use case
  std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
  std::shared_ptr<plugin_service::DocumentStats> stats = std::make_shared<plugin_service::DocumentStats>();
  std::shared_ptr<useCase> use_case = NewUseCase(reader, stats, "", quiet);
};

TEST_F(UseCaseTest, ChunksOfExactlyLimitRowsTheLastComplete) {
  reader->document = Doc(7);
  // 7 / 3 + 1 makes three chunks: rows 0 to 2, rows 3 to 5 and row 6.
  auto chunks = Load({"0"}, 3);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], R"({"data":[{"0":"0"},{"0":"1"},{"0":"2"}],"progress":0,"total":0,"complete":false,"error":""})");
  EXPECT_EQ(chunks[2], R"({"data":[{"0":"6"}],"progress":0,"total":0,"complete":true,"error":""})");

  // When the rows divide evenly the plan still adds a chunk: 6 / 3 + 1 is three, and the third
  // covers rows 6 up to 6, so it only carries the complete mark.
  reader->document = Doc(6);
  chunks = Load({"0"}, 3);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2], R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})");
}

// Loads of many chunks write them on two threads: they still arrive in order,
// and a row that cannot be written ends the load after every chunk before it.
TEST_F(UseCaseTest, ManyChunksArriveInOrderUpToTheFirstBadRow) {
  reader->document = Doc(1000);
  // That is 143 chunks, above kChunksForTwoWriters, so one thread writes the even chunks and
  // another the odd ones, and Turns restores the order.
  auto chunks = Load({"0"}, 7);
  ASSERT_EQ(chunks.size(), 1000u / 7 + 1);  // the last with the 6 rows left
  std::string rows;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    auto chunk = ::tools::json::Unmarshal<pc::DataChunk>(chunks[k]);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Complete, k + 1 == chunks.size());
    // The comma after each value keeps neighbours apart, so "1" then "2" cannot pass for "12".
    for (const auto& row : chunk->Data.ToRows()) rows += std::string(row.at("0").as_string()) + ",";
  }
  std::string want;
  for (int i = 0; i < 1000; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(rows, want);

  // Row 41 takes 65 MiB as JSON under 65 keys of one position.
  std::string doc = "<d><items>";
  // Index 40 is row 41 in the message, which counts from 1. With three rows a chunk it falls in
  // chunk 13 (indexes 39 to 41), so chunks 0 to 12 arrive whole and the last value seen is 38.
  for (int i = 0; i < 60; ++i)
    doc += "<item><field>" + (i == 40 ? std::string(1 << 20, 'v') : std::to_string(i)) + "</field></item>";
  reader->document = doc + "</items></d>";
  std::vector<std::string> keys;
  // The keys "0", "00", "000" and so on differ as text, so each is a member of its own, yet all
  // parse to position 0.
  for (int i = 0; i < 65; ++i) keys.push_back(std::string(i, '0') + "0");
  chunks = Load(keys, 3);
  ASSERT_EQ(chunks.size(), 13u + 1u);  // rows 1 to 39, then the error
  EXPECT_EQ(chunks.back(), "error: plugin_use_case useCase read: row 41 is larger than 67108864 bytes as JSON");
  EXPECT_NE(chunks[12].find(R"("0":"38")"), std::string::npos);
}

TEST_F(UseCaseTest, LimitOfZeroOrLessSendsEverythingAtOnce) {
  reader->document = Doc(4);
  // Without a positive limit the plan is a single chunk of every row, which is also the complete
  // one.
  for (std::int64_t limit : {0, -5}) {
    auto chunks = Load({"1"}, limit);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0], R"({"data":[{"1":"v0"},{"1":"v1"},{"1":"v2"},{"1":"v3"}],"progress":0,"total":0,"complete":true,"error":""})");
  }
  // No rows with a limit of 10 gives 0 / 10 + 1, one empty chunk, so the consumer still gets its
  // complete mark.
  reader->document = Doc(0);
  EXPECT_EQ(Load({"0"}, 10), std::vector<std::string>{R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"});
}

TEST_F(UseCaseTest, RowsAreKeyedByPathTextAndReadByPosition) {
  reader->document = Doc(1);
  // "01" is read as position 1 but stays "01" as the key; the repeated "0" is written once.
  // Members come out in key order, not in the order requested.
  EXPECT_EQ(Load({"01", "0", "0"}, 0)[0], R"({"data":[{"0":"0","01":"v0"}],"progress":0,"total":0,"complete":true,"error":""})");
  // With no columns asked for, a row is still sent, as an empty object.
  EXPECT_EQ(Load({}, 0)[0], R"({"data":[{}],"progress":0,"total":0,"complete":true,"error":""})");
  // Outside the row: empty, so ragged documents still load.
  EXPECT_EQ(Load({"5", "-1"}, 0)[0], R"({"data":[{"-1":"","5":""}],"progress":0,"total":0,"complete":true,"error":""})");
}

TEST_F(UseCaseTest, UnreadablePathOrReaderFailureEndsWithOneError) {
  // The document needs rows here: a bad path is reported only when there is a row to read, and an
  // empty document would load normally.
  reader->document = Doc(2);
  EXPECT_EQ(Load({" 1"}, 0), std::vector<std::string>{"error: plugin_use_case useCase read: invalid column path \" 1\""});
  reader->fail = ::tools::Wrap(Error::New("file not found"), "plugin_service pluginService GetXml Get failed");
  EXPECT_EQ(Load({"0"}, 0), std::vector<std::string>{
                                "error: plugin_use_case useCase read GetXml failed: plugin_service pluginService GetXml "
                                "Get failed: file not found"});
}

TEST_F(UseCaseTest, ProducerGivesUpWhenTheRequestEnds) {
  reader->document = Doc(10);
  auto [ctx, cancel] = ::tools::WithCancel(Context());
  pc::LoadDataRequest req;
  // One row a chunk leaves ten more chunks after the first, so the producer still has something to
  // hand over when the request is cancelled.
  req.Limit = 1;
  auto streams = use_case->LoadData(ctx, req);
  ASSERT_TRUE(streams.data->Recv(Context()));  // one chunk, then the client goes
  cancel();
  // Nothing more is handed over: the next hand-over gives up with "context done".
  auto [wait, stop] = ::tools::WithTimeout(Context(), std::chrono::milliseconds(200));
  // The error is sent under the cancelled context too, so that send gives up as well and this wait
  // runs into its timeout.
  EXPECT_FALSE(streams.errors->Recv(wait));
  stop();
}

// One value asked for under many keys: a key given many times is one member,
// written once, and a row too large to write ends the load with an error.
TEST_F(UseCaseTest, OneValueUnderManyKeysAndRowsHaveACap) {
  const std::string value(1 << 20, 'v');
  reader->document = "<d><items><item><field>" + value + "</field></item><item><field>&lt;</field></item></items></d>";
  // Only the first chunk is taken from this load. Its producer then stays blocked on the next
  // hand-over until the fixture destroys the use case, which cancels and joins it.
  auto streams = use_case->LoadData(Context(), [] {
    pc::LoadDataRequest req;
    types::ColumnInfo col;
    col.Path = "0";
    req.Columns = std::vector<types::ColumnInfo>(1000, col);
    req.Limit = 1;
    return req;
  }());
  auto chunk = streams.data->Recv(Context());
  ASSERT_TRUE(chunk);
  const auto* rows = chunk->Data.Json();
  ASSERT_NE(rows, nullptr);
  std::string json;
  rows->AppendJson(json);
  EXPECT_EQ(json, R"([{"0":")" + value + R"("}])");
  chunk.reset();

  struct Case {
    std::string name;
    std::vector<std::string> paths;
    // The only text expected from the load, or empty when it must succeed.
    std::string want;
  };
  std::vector<std::string> keys;
  // 65 values of 1 MiB come to 68157440 bytes before any key is counted, already over the row cap
  // of 67108864.
  for (int i = 0; i < 65; ++i) keys.push_back(std::string(i, '0') + "0");  // "0", "00", ...: one position
  const std::vector<Case> cases = {
      {"a few keys of one value", std::vector<std::string>(keys.begin(), keys.begin() + 3), ""},
      {"65 MiB of keys of one value", keys,
       "error: plugin_use_case useCase read: row 1 is larger than 67108864 bytes as JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = Load(c.paths, 1);
    ASSERT_FALSE(chunks.empty());
    if (c.want.empty()) {
      // Two rows at one a chunk give 2 / 1 + 1 chunks, the third empty.
      EXPECT_EQ(chunks.size(), 3u);
      // "0":"v…","00":"v…","000":"v…" inside the chunk's frame.
      const std::size_t members = 3 * ((1u << 20) + 6) + (0 + 1 + 2) + 2;
      // Each member is the value plus 6 bytes: a one-character key, its two quotes, the colon and
      // the value's two quotes. The longer keys add 1 and 2 zeros and two commas separate the
      // members, 3145751 bytes in all.
      EXPECT_EQ(chunks[0].size(), members + std::string(R"({"data":[{}],"progress":0,"total":0,"complete":false,"error":""})").size());
    } else {
      EXPECT_EQ(chunks, std::vector<std::string>{c.want});
    }
  }
}

// Keys repeating a position multiply what a chunk holds: past a cap the load
// ends; with distinct positions the same rows load whatever their number.
TEST_F(UseCaseTest, ChunksOfRepeatedPositionsHaveACap) {
  std::string doc = "<d><items>";
  for (int i = 0; i < 2000; ++i) doc += "<item><field>" + std::string(100, 'x') + "</field></item>";
  reader->document = doc + "</items></d>";
  std::vector<std::string> keys;
  // Keys of 1 to 1000 zeros average about 500 characters. With a 100-character value each, a row
  // is some 600 KB of JSON, well under the row cap, but 2000 such rows pass 1 GB.
  for (int i = 0; i < 1000; ++i) keys.push_back(std::string(i + 1, '0'));  // position 0 a thousand times
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::int64_t limit;
    std::string want;  // the last text received
  };
  // The byte count starts afresh with each chunk, so 100 rows of 10 keys pass 20 times over,
  // followed by an empty last chunk. Distinct positions are not counted at all; positions 1 and 2
  // lie outside these one-field rows and read as empty.
  const std::vector<Case> cases = {
      {"one chunk of everything", keys, 0, "error: plugin_use_case useCase read: rows of one chunk take more than 268435456 bytes"},
      {"small chunks", std::vector<std::string>(keys.begin(), keys.begin() + 10), 100, R"({"data":[],"progress":0,"total":0,"complete":true,"error":""})"},
      {"distinct positions", {"0", "1", "2"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chunks = Load(c.paths, c.limit);
    ASSERT_FALSE(chunks.empty());
    if (!c.want.empty()) EXPECT_EQ(chunks.back(), c.want);
    else EXPECT_NE(chunks.back().find(R"("complete":true)"), std::string::npos);
  }
}

TEST_F(UseCaseTest, WhatTheProducerThrowsEndsTheLoadWithAnError) {
  reader->document = Doc(1);
  struct Case {
    std::string name;
    std::function<void()> throws;
    std::string want;
  };
  // The reader throws on the producer's thread, where ProduceOrFail catches it and CurrentFailure
  // picks the text by type. The same use case serves all three cases, so a throw must not harm
  // later loads.
  const std::vector<Case> cases = {
      {"memory runs out", [] { throw std::bad_alloc(); }, "error: plugin_use_case useCase read: out of memory"},
      {"a library fails", [] { throw std::runtime_error("boom"); }, "error: plugin_use_case useCase read: boom"},
      {"anything else", [] { throw 7; }, "error: plugin_use_case useCase read: unknown failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reader->throws = c.throws;
    EXPECT_EQ(Load({"0"}, 0), std::vector<std::string>{c.want});
  }
}

// Many loads at once, half of them abandoned after the first chunk: every
// producer ends and is joined, and the use case still serves loads.
TEST_F(UseCaseTest, ProducerThreadsAreJoinedAfterAStorm) {
  // Twenty rows at one a chunk make 21 chunks, so each of these producers also tries to start a
  // second writer thread.
  reader->document = Doc(20);
  std::vector<std::pair<internal::plugin_use_case::LoadStreams, ::tools::CancelFunc>> loads;
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = ::tools::WithCancel(Context());
    pc::LoadDataRequest req;
    req.Limit = 1;
    // Each load has a context of its own, so cancelling one leaves the others running.
    loads.emplace_back(use_case->LoadData(ctx, req), cancel);
  }
  for (std::size_t i = 0; i < loads.size(); ++i) {
    auto& [streams, cancel] = loads[i];
    ASSERT_TRUE(streams.data->Recv(Context()));
    if (i % 2 == 0) {
      cancel();
      continue;
    }
    // The loads not cancelled must be drained to the complete chunk; otherwise their producers
    // would stay blocked and the count below would not reach 0.
    for (;;) {
      auto chunk = streams.data->Recv(Context());
      ASSERT_TRUE(chunk);
      if (chunk->Complete) break;
    }
  }
  // A producer is joined by the reaper some time after its last hand-over, so the count has to be
  // waited for, not just read.
  EXPECT_TRUE(use_case->WaitRunningProducers(::tools::testing::WaitBound(), 0)) << use_case->RunningProducers();
  EXPECT_EQ(Load({"1"}, 0).size(), 1u);

  // Producers still waiting for their consumer end with the use case. A wait
  // for a count they do not reach gives up when its context ends.
  for (int i = 0; i < 10; ++i) (void)use_case->LoadData(Context(), pc::LoadDataRequest{});
  // Start lists a producer before it returns, and none of these can finish while nobody receives,
  // so the count holds at 10.
  EXPECT_TRUE(use_case->WaitRunningProducers(::tools::testing::WaitBound(), 10)) << use_case->RunningProducers();
  auto [ended, end] = ::tools::WithCancel(Context());
  end();
  EXPECT_FALSE(use_case->WaitRunningProducers(ended, 0));
  const auto start = std::chrono::steady_clock::now();
  // This drops the fixture's only reference, so the destructor runs here. It cancels each
  // producer's context before joining; without the cancel, the blocked hand-overs would make the
  // join wait for ever.
  use_case.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(UseCaseTest, GetColumnsListsPositionsAndBaseTypes) {
  // Columns come from the document's column list, so no rows are needed. Path is the column's
  // index as text, the form a load later parses back into a position.
  reader->document = Doc(0);
  pc::GetColumnsRequest req;
  req.QueryFields = std::vector<types::FieldValue>{{"file", "x.xml", std::nullopt}};
  auto res = use_case->GetColumns(Context(), req);
  ASSERT_TRUE(res);
  EXPECT_EQ(*::tools::json::Marshal(*res),
            R"({"columns":[{"Name":"a","Path":"0","Type":"integer","BaseType":1},{"Name":"b","Path":"1","Type":"varchar","BaseType":0}],"progress_type":null})");
  // Read without the lock because GetColumns calls the reader on this very thread.
  EXPECT_EQ(reader->last_fields.size(), 1u);

  // Three columns against one type: pairing them by index would run past the types, so the call
  // fails instead.
  reader->document = "<d><columns><item>a</item><item>b</item><item>c</item></columns><field_types><item>x</item></field_types></d>";
  auto bad = use_case->GetColumns(Context(), req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "invalid field types value");
  EXPECT_FALSE(use_case->CheckConnection(Context(), {}));  // counts are not compared there

  // Both lists are missing and so equally long, which makes this an empty answer and not an error.
  reader->document = "<d/>";
  auto empty = use_case->GetColumns(Context(), req);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*::tools::json::Marshal(*empty), R"({"columns":[],"progress_type":null})");
}

// Each operation counts the documents it read, by result, and a load the rows
// it handed over.
TEST_F(UseCaseTest, DocumentsAndRowsAreCounted) {
  // The second index is the result: 0 counts documents that were read, 1 those that failed.
  auto read = [&](plugin_service::Endpoint e, int result) { return stats->read[static_cast<int>(e)][result].load(); };
  using plugin_service::Endpoint;

  reader->document = Doc(7);
  ASSERT_EQ(Load({"0"}, 3).size(), 3u);
  pc::GetColumnsRequest req;
  ASSERT_TRUE(use_case->GetColumns(Context(), req));
  // From here on the reader fails, so the next load and the connection check each count one
  // failure.
  reader->fail = Error::New("file not found");
  (void)Load({"0"}, 3);
  EXPECT_TRUE(use_case->CheckConnection(Context(), {}));

  EXPECT_EQ(read(Endpoint::kLoadData, 0), 1u);
  EXPECT_EQ(read(Endpoint::kLoadData, 1), 1u);
  EXPECT_EQ(read(Endpoint::kGetColumns, 0), 1u);
  EXPECT_EQ(read(Endpoint::kGetColumns, 1), 0u);
  EXPECT_EQ(read(Endpoint::kCheckConnection, 0), 0u);
  EXPECT_EQ(read(Endpoint::kCheckConnection, 1), 1u);
  // The rows are 3 + 3 + 1 from the first load; the failed one adds none. They are counted before
  // each hand-over, so having received the last chunk is enough to read the total without waiting.
  EXPECT_EQ(stats->rows.load(), 7u);
}

TEST_F(UseCaseTest, EmptyFileKeepsItsServiceErrorInsideTheWrapping) {
  reader->fail = ::tools::server_errors::BadRequest("byteValue len is 0", Error::New("file is empty"));
  Error err = use_case->CheckConnection(Context(), {});
  // rfind from position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the text open.
  EXPECT_EQ(err.What().rfind("module_use_case useCase CheckConnection Connect failed: [bad request]", 0), 0u);
  EXPECT_NE(::tools::As<::tools::server_errors::ServiceError>(err), nullptr);
}

TEST(Info, SelfDescriptionByteForByte) {
  ::tools::testing::ScopedProgramVersion version("2.7.1");
  RecordingLogger quiet(RecordingLogger::Mode::kQuiet);
  auto uc = NewUseCase(std::make_shared<FakeReader>(), std::make_shared<plugin_service::DocumentStats>(), "", quiet);
  auto info = uc->Info(Context());
  auto json = ::tools::json::Marshal(info);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"plugin_name":"file-xml","datasource_types":[{"name":"file-xml","logo_link":"/static/connectors/xml.svg","title":"","translation":[{"region":"ru","value":"xml"}]}],"version":"2.7.1","type":["dataset"],"source_type":"","cache_type":"","status":false,"connect_fields":null,"additional_connect_fields":null,"query_view":1,"query_fields":[]})");
  // The version is read on each call, not kept from construction, so the same use case reports the
  // new one.
  version.Set("9.9.9");
  EXPECT_EQ(uc->Info(Context()).Version, "9.9.9");
}

TEST(ParsePath, DecimalOnly) {
  EXPECT_EQ(*ParsePath("01"), 1);
  EXPECT_EQ(*ParsePath("+7"), 7);
  EXPECT_EQ(*ParsePath("-3"), -3);
  // "+" leaves no digits, "0x1" and "1.0" stop before the end of the text, and the row of nines
  // does not fit in 64 bits.
  for (auto bad : {"", " 1", "1 ", "0x1", "+", "99999999999999999999", "1.0"}) EXPECT_FALSE(ParsePath(bad)) << bad;
}

}  // namespace
}  // namespace internal::file_xml::plugin_use_case
