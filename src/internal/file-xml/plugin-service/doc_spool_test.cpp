#include "internal/file-xml/plugin-service/doc_spool.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/file-xml/plugin-service/page_buffer.hpp"
#include "internal/file-xml/plugin-service/xml_parser.hpp"

namespace internal::file_xml::plugin_service {
namespace {

// Serves a text in pieces of `piece` bytes, then fails once (if told to) and
// ends.
class PieceReader final : public tools::Reader {
 public:
  PieceReader(std::string text, std::size_t piece, tools::Error fail_at_end = {})
      : text_(std::move(text)), piece_(piece), fail_(std::move(fail_at_end)) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == text_.size()) {
      if (fail_) return tools::Fail(std::exchange(fail_, tools::Error()));
      return std::size_t{0};
    }
    const std::size_t k = std::min({n, piece_, text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t piece_;
  tools::Error fail_;
  std::size_t pos_ = 0;
};

// A parse as text: the lists and rows, or the error.
std::string Describe(const tools::Result<XMLScheme>& r, bool rows = true) {
  if (!r) return "error: " + r.error().What();
  std::string out = "columns";
  for (auto s : r->Columns()) out += " [" + std::string(s) + "]";
  out += "; types";
  for (auto s : r->FieldTypes()) out += " [" + std::string(s) + "]";
  out += "; data_types";
  for (auto s : r->DataTypes()) out += " [" + std::string(s) + "]";
  const ItemList items = r->Items();
  for (std::size_t i = 0; rows && i < items.size(); ++i) {
    out += "; row";
    for (auto s : items[i].Field()) out += " [" + std::string(s) + "]";
  }
  return out;
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DocSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("doc-spool-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Nothing is ever left behind, whatever the outcome.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    EXPECT_EQ(HeldTempBytes(), 0);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

std::string Rows(int n, const std::string& value) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "<item><field>" + std::to_string(i) + "</field><field>" + value + "</field></item>";
  return out;
}

// Every way of arriving gives the answer of a parse of the whole text: pieces
// of any size, a window that ends inside constructs, a mapping shorter than
// the document, with and without a download thread.
TEST_F(DocSpoolTest, EveryArrivalGivesTheAnswerOfTheWholeText) {
  const std::string head = "<?xml version=\"1.0\"?><!-- c --><r><columns><item>a</item><item>b&amp;c</item></columns>";
  const std::string types = "<field_types><item>int</item><item>text</item></field_types>";
  const std::string long_value(3000, 'v');
  const std::vector<std::string> docs = {
      head + types + "<items>" + Rows(200, "x&lt;y") + "</items></r>",
      // rows before the column lists, and a value longer than the window
      "<r><items>" + Rows(50, long_value) + "</items>" + types + "<columns><item>a</item></columns></r>",
      // CDATA, a comment and a processing instruction around the rows
      head + "<items><item><field><![CDATA[<x>]]></field><?pi x?><!-- --></item></items></r>",
      // malformed near the end, in the middle, at the start, cut short
      head + "<items>" + Rows(200, "v") + "</items></r",
      head + "<items>" + Rows(100, "v") + "<item><field>]]></field></item>" + Rows(100, "v") + "</items></r>",
      "<r><a></b></r>" + Rows(100, "v"),
      head + "<items>" + Rows(100, "v"),
      // the root ends before the text does: what follows is not read
      "<r/>" + std::string(5000, '\x01'),
      "no element at all",
      // For a second thread: a row's end tag past the middle that is not one
      // (in a comment, in a nested element, in a column list after the rows),
      // decoded texts on both sides, errors only the second half sees.
      "<r><items>" + Rows(3, "a&amp;b") + "<!--" + std::string(4000, 'c') + "</item>--></items></r>",
      "<r><items>" + Rows(3, "v") + "<item><field>w</field><x>" + std::string(4000, 'y') + "<item>z</item></x></item>" +
          Rows(3, "v") + "</items></r>",
      "<r><items>" + Rows(100, "x&amp;y") + "</items><columns><item>p&amp;q</item><item>" + std::string(4000, 'c') +
          "</item></columns></r>",
      "<r><items>" + Rows(100, "a&lt;b") + "<item><field>v</item>" + Rows(100, "w") + "</items></r>",
      "<r><items>" + Rows(200, "a&lt;b"),
  };
  struct Way {
    bool overlap;
    std::size_t piece, chunk, window, reserve, second_thread;
  };
  const Way ways[] = {{false, 1, 1, 64, 1 << 20, 0},
                      {false, 7, 5, 100, 1 << 20, 1},
                      {false, 4096, 4096, 64, 8192, 0},
                      {true, 13, 4096, 64, 1 << 20, 0},
                      {true, 1000, 512, 256, 4096, 1},
                      {true, 1 << 20, 1 << 20, 4 << 20, std::size_t{64} << 30, 0},
                      {true, 1 << 20, 1 << 20, 4 << 20, std::size_t{64} << 30, 1},
                      {true, 1 << 20, 1 << 20, 4 << 20, std::size_t{64} << 30, 2000}};
  for (const auto& doc : docs) {
    const std::string want = Describe(ParseXml(doc));
    for (const Way& w : ways) {
      PieceReader body(doc, w.piece);
      SpoolOptions opt{dir_.string(), w.window, w.chunk, w.overlap, w.reserve};
      opt.second_thread = w.second_thread;
      SpooledDocument got = ReadAndParse(tools::Context(), body, -1, opt);
      ASSERT_FALSE(got.read_error) << got.read_error.What();
      EXPECT_EQ(got.bytes, doc.size());
      EXPECT_EQ(Describe(got.scheme), want)
          << "overlap " << w.overlap << " piece " << w.piece << " window " << w.window << " reserve " << w.reserve
          << " second thread from " << w.second_thread << " doc " << doc.substr(0, 80);
    }
    // Without rows: the same lists and errors, no rows.
    for (bool overlap : {false, true}) {
      PieceReader body(doc, 333);
      SpoolOptions opt{dir_.string(), 64, 256, overlap};
      opt.index_rows = false;
      opt.second_thread = 1;
      SpooledDocument got = ReadAndParse(tools::Context(), body, -1, opt);
      EXPECT_EQ(Describe(got.scheme, false), Describe(ParseXml(doc), false)) << doc.substr(0, 80);
      if (got.scheme) {
        EXPECT_EQ(got.scheme->Items().size(), 0u);
      }
    }
  }
}

TEST_F(DocSpoolTest, AStreamErrorWinsAndAnEmptyStreamIsEmpty) {
  const std::size_t fds = OpenDescriptors();
  for (bool overlap : {false, true}) {
    // The error comes after a document that is already complete and
    // well-formed: it is still the answer.
    PieceReader broken("<r><items>" + Rows(100, "v") + "</items></r>", 100, tools::Error::New("connection reset"));
    SpooledDocument got = ReadAndParse(tools::Context(), broken, -1, {dir_.string(), 64, 64, overlap});
    EXPECT_EQ(got.read_error.What(), "connection reset");

    PieceReader empty("", 1);
    got = ReadAndParse(tools::Context(), empty, 0, {dir_.string(), 64, 64, overlap});
    EXPECT_FALSE(got.read_error);
    EXPECT_EQ(got.bytes, 0u);
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

// The document and its index live in files that have no name; the count of
// bytes they hold goes back to zero with the result.
TEST_F(DocSpoolTest, TheDocumentAndItsIndexAreHeldInUnnamedFiles) {
  const std::string doc = "<r><items>" + Rows(100000, "value") + "</items></r>";
  PieceReader body(doc, 65536);
  const std::size_t fds = OpenDescriptors();
  {
    SpooledDocument got = ReadAndParse(tools::Context(), body, static_cast<std::int64_t>(doc.size()), {dir_.string()});
    ASSERT_TRUE(got.scheme) << got.scheme.error().What();
    EXPECT_EQ(got.scheme->Items().size(), 100000u);
    EXPECT_EQ(got.scheme->Items()[99999].Field()[1], "value");
    // The document, and the index past PageBuffer::kSpillBytes (200,000
    // values of 8 bytes), each in a file of its own.
    EXPECT_GE(HeldTempBytes(), static_cast<std::int64_t>(doc.size() + 200000 * 8));
    EXPECT_GE(OpenDescriptors(), fds + 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

// A caller that goes away once the document has all arrived (the client hung
// up, the service is stopping) stops the parse: no core keeps reading a
// document nobody will see, and its files go at once.
TEST_F(DocSpoolTest, AParseWhoseCallerHasGoneStops) {
  // Ends the context when the stream has given its last byte.
  struct EndsContext final : tools::Reader {
    EndsContext(std::string text, std::function<void()> cancel) : inner(std::move(text), 65536), cancel(cancel) {}
    tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
      auto got = inner.Read(buf, n);
      if (got && *got == 0) cancel();
      return got;
    }
    PieceReader inner;
    std::function<void()> cancel;
  };
  // About 11 MB: several MiB are still to be read when the download ends,
  // the parse's window being 4 MiB behind it.
  const std::string doc = "<r><items>" + Rows(200000, "value") + "</items></r>";
  const std::size_t fds = OpenDescriptors();
  for (bool overlap : {false, true}) {
    for (std::size_t second_thread : {std::size_t{0}, std::size_t{1} << 20}) {
      SCOPED_TRACE(testing::Message() << "overlap " << overlap << ", second thread " << second_thread);
      auto [ctx, cancel] = tools::WithCancel(tools::Context());
      EndsContext body(doc, cancel);
      SpoolOptions opt{dir_.string()};
      opt.overlap = overlap;
      opt.second_thread = second_thread;
      SpooledDocument got = ReadAndParse(ctx, body, -1, opt);
      EXPECT_TRUE(tools::Is(got.read_error, tools::ErrCanceled)) << got.read_error.What();
      EXPECT_EQ(got.read_error.What(), "document parse stopped: context canceled");
      EXPECT_EQ(HeldTempBytes(), 0);
    }
  }
  EXPECT_EQ(OpenDescriptors(), fds);
}

// A disk that fills up, for the document or for its index, is an error the
// caller can report; nothing crashes and nothing is left.
TEST_F(DocSpoolTest, AFullDiskIsAnError) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit small = old;
  small.rlim_cur = 1536 << 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  std::string empty_rows = "<r><items>";
  for (int i = 0; i < 200000; ++i) empty_rows += "<item/>";
  empty_rows += "</items></r>";
  for (bool overlap : {false, true}) {
    // The document itself is larger than the disk allows.
    PieceReader big("<r><items>" + Rows(40000, "value") + "</items></r>", 4096);
    SpooledDocument got = ReadAndParse(tools::Context(), big, -1, {dir_.string(), 4096, 4096, overlap, 1 << 20});
    EXPECT_NE(got.read_error.What().find("cannot write the document to a temporary file"), std::string::npos)
        << got.read_error.What();
    // The document fits (1.4 MB), the index of its rows (1.6 MB) does not.
    PieceReader many(empty_rows, 4096);
    got = ReadAndParse(tools::Context(), many, -1, {dir_.string(), 4096, 4096, overlap, 1 << 20});
    EXPECT_NE(got.read_error.What().find("cannot index the document"), std::string::npos) << got.read_error.What();
  }

  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
}

}  // namespace
}  // namespace internal::file_xml::plugin_service
