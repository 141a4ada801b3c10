/*
 * Drives the plugin service against an in-memory storage and checks what a caller sees: parsed
 * documents, the path asked for, wrapped errors and the shared counters. A test sets the fake
 * storage's body or error first and then calls the service; the storage notes the request and
 * hands out a stream that reports its closing back to it. Tests that loop over cases keep one
 * service, so they must reset or subtract what the fakes and counters have gathered.
 */
#include "internal/file-xml/plugin-service/plugin_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tools/server-errors/service_error.hpp"

namespace internal::file_xml::plugin_service {
namespace {

namespace storage = tools::remote::storage_client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::types::FieldValue;

// A stored file's stream: its bytes in small slices, optionally failing after
// some of them; counts how often it is closed.
class FakeStream : public tools::ReadCloser {
 public:
  FakeStream(std::string body, int* closes, bool fail)
      : body_(std::move(body)), closes_(closes), fail_(fail) {}

  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (closed_) return tools::Fail(tools::Error::New("read after close"));
    // The failure comes only once the whole body has been handed out, so a 3-byte body gives its 3
    // bytes first and the error on the next read.
    if (pos_ == body_.size() && fail_) return tools::Fail(tools::Error::New("connection reset"));
    // Slices of at most 7 bytes make the caller loop even for short files: a 10-byte body comes as
    // 7, 3 and then 0, which marks the end of the stream.
    const std::size_t k = std::min({n, std::size_t{7}, body_.size() - pos_});
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  tools::Error Close() override {
    closed_ = true;
    // Counted per call, not once per stream, so a second Close turns an expected 1 into 2.
    ++*closes_;
    return {};
  }

 private:
  std::string body_;
  int* closes_;
  bool fail_;
  bool closed_ = false;
  std::size_t pos_ = 0;
};

class FakeStorage : public storage::Interface {
 public:
  tools::Result<storage::FileStream> GetFromStorage(const tools::Context&, const std::string& path,
                                                    bool zip) override {
    // Noted before the error check, so a request that fails is still visible to the test.
    paths.push_back(path);
    zips.push_back(zip);
    if (error) return tools::Fail(error);
    // With announce_length off the length is given as -1, while the body is sent just the same.
    const std::int64_t length = announce_length ? static_cast<std::int64_t>(body.size()) : -1;
    // The stream gets its own copy of the body but a pointer to this object's counter, so the
    // storage must outlive the streams it hands out.
    return storage::FileStream{std::make_unique<FakeStream>(body, &closes, fail_read), length};
  }

  std::string body;
  bool fail_read = false;
  bool announce_length = true;
  tools::Error error;
  std::vector<std::string> paths;
  std::vector<bool> zips;
  int closes = 0;
};

constexpr char kDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<dataset><columns><item>id</item><item> name </item></columns>"
    "<field_types><item>integer</item><item>varchar</item></field_types>"
    "<items><item><field>1</field><field>a &amp; b</field></item>"
    "<item><field>2</field><field><![CDATA[<c>]]></field></item></items></dataset>";

struct ServiceTest : ::testing::Test {
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<DocumentStats> stats = std::make_shared<DocumentStats>();
  // Built from the two members above, so it has to stay declared after them: members are
  // initialised in declaration order. The tests keep their own handles to change the storage and
  // read the counters between calls.
  std::shared_ptr<Service> service = NewService(storage, stats);
  tools::Context ctx;
};

TEST_F(ServiceTest, FetchesAndParsesTheFileNamedByTheFileField) {
  storage->body = kDocument;
  // Two rounds of two calls each give the 4 paths, the 4 closes and the 4 times the document's
  // bytes checked after the loop.
  for (bool announce : {true, false}) {
    storage->announce_length = announce;
    auto doc = service->GetXml(ctx, {{"file", "data/report.xml", std::nullopt}});
    ASSERT_TRUE(doc) << doc.error().What();
    EXPECT_THAT(doc->Columns().ToVector(), ElementsAre("id", " name "));
    EXPECT_THAT(doc->FieldTypes().ToVector(), ElementsAre("integer", "varchar"));
    ASSERT_EQ(doc->Items().size(), 2u);
    EXPECT_THAT(doc->Items()[0].Field().ToVector(), ElementsAre("1", "a & b"));
    EXPECT_THAT(doc->Items()[1].Field().ToVector(), ElementsAre("2", "<c>"));
    // The column lists alone: the same lists, no rows.
    auto layout = service->GetXmlLayout(ctx, {{"file", "data/report.xml", std::nullopt}});
    ASSERT_TRUE(layout) << layout.error().What();
    EXPECT_THAT(layout->Columns().ToVector(), ElementsAre("id", " name "));
    EXPECT_THAT(layout->FieldTypes().ToVector(), ElementsAre("integer", "varchar"));
    EXPECT_EQ(layout->Items().size(), 0u);
  }
  EXPECT_EQ(storage->paths.size(), 4u);
  EXPECT_THAT(storage->zips, ElementsAre(false, false, false, false));
  EXPECT_EQ(storage->closes, 4);
  // Every read counts its bytes, whether or not its length was announced.
  EXPECT_EQ(stats->bytes.load(), 4 * (sizeof(kDocument) - 1));
  EXPECT_EQ(stats->parse_failures.load(), 0u);
}

// The name must match exactly: "File" and "file " with a trailing space do not count, and of two
// matches the first wins. Without a match the service still asks the storage, with an empty path.
TEST_F(ServiceTest, FileNameIsTheFirstFieldNamedExactlyFile) {
  struct Case {
    std::vector<FieldValue> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"File", "upper", {}}, {"file", "lower", {}}}, "lower"},
      {{{"file", "first", {}}, {"file", "second", {}}}, "first"},
      {{{"path", "x", {}}, {"file ", "y", {}}}, ""},
      {{}, ""},
  };
  storage->body = "<r/>";
  for (const auto& c : cases) {
    storage->paths.clear();
    ASSERT_TRUE(service->GetXml(ctx, c.fields));
    EXPECT_THAT(storage->paths, ElementsAre(c.want));
  }
}

// Text and identity must both survive two layers of wrapping, the storage client's and the
// service's own. The full message pins their order, outermost first.
TEST_F(ServiceTest, StorageErrorIsWrappedAndKeepsItsIdentity) {
  storage->error =
      tools::Wrap(storage::ErrFileNotFound, "tools storage client GetFromStorage failed");
  auto doc = service->GetXml(ctx, {{"file", "missing.xml", {}}});
  ASSERT_FALSE(doc);
  EXPECT_EQ(
      doc.error().What(),
      "plugin_service pluginService GetXml Get failed: tools storage client GetFromStorage failed: "
      "file not found");
  EXPECT_TRUE(tools::Is(doc.error(), storage::ErrFileNotFound));
}

// A file of zero bytes is answered with a ServiceError, unlike a file of blanks, which fails as a
// wrapped syntax error.
TEST_F(ServiceTest, EmptyFileIsABadRequest) {
  storage->body = "";
  auto doc = service->GetXml(ctx, {{"file", "empty.xml", {}}});
  ASSERT_FALSE(doc);
  const auto* se = tools::As<tools::server_errors::ServiceError>(doc.error());
  ASSERT_NE(se, nullptr) << doc.error().What();
  EXPECT_EQ(se->Type, "bad request");
  EXPECT_EQ(se->Title, "Bad request");
  EXPECT_EQ(se->Message, "byteValue len is 0");
  EXPECT_EQ(se->HttpCode, 400);
  EXPECT_EQ(se->SourceError.What(), "file is empty");
  EXPECT_EQ(storage->closes, 1);
}

TEST_F(ServiceTest, ReadAndParseFailuresAreWrappedAndTheStreamIsClosed) {
  struct Case {
    std::string body;
    bool fail_read;
    std::string want_prefix;
    bool malformed = true;  // counted as a parse failure
  };
  const std::vector<Case> cases = {
      {"<r>", true, "plugin_service pluginService GetXml ReadAll failed: connection reset", false},
      {"  \n\t", false, "plugin_service pluginService GetXml Unmarshal failed: XML syntax error on line 2"},
      {"<?xml version=\"1.0\" encoding=\"windows-1251\"?><r/>", false,
       "plugin_service pluginService GetXml Unmarshal failed: XML syntax error on line 1"},
      {"<r><columns><item>&nbsp;</item></columns></r>", false,
       "plugin_service pluginService GetXml Unmarshal failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    storage->body = c.body;
    storage->fail_read = c.fail_read;
    storage->closes = 0;
    // The counter keeps growing across the cases, so each one is judged by the difference.
    const auto failures = stats->parse_failures.load();
    auto doc = service->GetXml(ctx, {{"file", "f.xml", {}}});
    ASSERT_FALSE(doc);
    EXPECT_THAT(doc.error().What(), StartsWith(c.want_prefix));
    EXPECT_EQ(stats->parse_failures.load() - failures, c.malformed ? 1u : 0u);
    EXPECT_EQ(tools::As<tools::server_errors::ServiceError>(doc.error()), nullptr);
    EXPECT_EQ(storage->closes, 1);
  }
}

// "point" and "interval" contain "int" and count as numbers, and "date_int" shows number winning
// over date. Case is ignored beyond ASCII too: U+0130, the dotted capital I, passes for an "i",
// while the dotless "ı" does not. A name that fits no other type, the empty one included, is a
// string.
TEST(DetectBaseTypeTest, MapsTypeNamesToBaseTypes) {
  struct Case {
    std::string name;
    tools::types::ColumnType want;
  };
  using enum tools::types::ColumnType;
  const std::vector<Case> cases = {
      {"BIGINT", ColumnTypeNumber},     {"point", ColumnTypeNumber},
      {"interval", ColumnTypeNumber},   {"NUMERIC(10,2)", ColumnTypeNumber},
      {"bigserial", ColumnTypeNumber},  {"Double precision", ColumnTypeNumber},
      {"money", ColumnTypeNumber},      {"REAL", ColumnTypeNumber},
      {"float8", ColumnTypeNumber},     {"decimal", ColumnTypeNumber},
      {"NUMBER", ColumnTypeNumber},     {"date_int", ColumnTypeNumber},
      {"PO\u0130NT", ColumnTypeNumber}, {"DateTime", ColumnTypeDate},
      {"timestamp", ColumnTypeDate},    {"TIMESTAMPTZ", ColumnTypeDate},
      {"Boolean", ColumnTypeBoolean},   {"bit", ColumnTypeBoolean},
      {"BOOL", ColumnTypeBoolean},      {"varchar", ColumnTypeString},
      {"string", ColumnTypeString},     {"", ColumnTypeString},
      {"целое", ColumnTypeString},      {"ıNT", ColumnTypeString},
  };
  const auto service = NewService(std::make_shared<FakeStorage>(), std::make_shared<DocumentStats>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectBaseType(c.name), c.want);
    EXPECT_EQ(service->DetectBaseType(c.name), c.want);
  }
}

}  // namespace
}  // namespace internal::file_xml::plugin_service
