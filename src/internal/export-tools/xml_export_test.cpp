/*
 * Checks exportTo and AppendEscapedText by exact output bytes and exact error texts. Most cases go
 * through Export, which queues rows given as JSON, runs exportTo on the calling thread and hands
 * back both the output and the error. Failure cases give StringWriter a byte limit, so that the
 * step that first writes decides how the error is wrapped. The last two tests need a second
 * thread, one to cancel the wait for rows and one to produce rows while the export runs; both join
 * it before looking at the results.
 */
#include "internal/export-tools/xml_export.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <stdexcept>
#include <thread>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/text/format.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/threads.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::ColumnInfo;
using testing::QueueOf;
using testing::StringWriter;
using namespace std::chrono_literals;

// Turns a JSON literal into the std::string that the row lists hold. In calls such as R(R"([1])")
// the outer R is this function and the inner one the raw string prefix.
std::string R(std::string_view json) { return std::string(json); }

// Both members count together: a failed export still leaves the bytes written before the failure
// in out.
struct Written {
  std::string out;
  ::tools::Error err;
};

Written Export(const std::vector<ColumnInfo>& cols, const std::vector<std::string>& rows) {
  StringWriter w;
  auto q = QueueOf(rows);
  ::tools::Error err = exportTo(::tools::Context::Background(), w, cols, q.get());
  // Reading w.out needs no lock, although a long document is written from another thread: exportTo
  // has finished all its writes when it returns.
  return {w.out, err};
}

TEST(ExportToTest, WritesTheDocumentByteForByte) {
  struct Case {
    std::string name;
    std::vector<ColumnInfo> cols;
    std::vector<std::string> rows;
    std::string want;
  };
  // In the numbers case 972340869415089664 ends in 700, because only the shortest digits that
  // identify the double are kept and the rest is filled with zeros. 1e-300 is written out as 299
  // zeros and a 1 after the point. The nested value is turned into text first and then escaped as
  // a whole, quotes included.
  const std::vector<Case> cases = {
      {"example",
       {{"id", "int"}, {"name", "string"}},
       {R(R"([1, "a"])"), R("[2.5, null]")},
       "<xmlExportScheme><Columns>id</Columns><Columns>name</Columns><FieldTypes>int</FieldTypes>"
       "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></"
       "Items><Items><Field>2.5</Field>"
       "<Field>&lt;nil&gt;</Field></Items></xmlExportScheme>"},
      {"nothing", {}, {}, "<xmlExportScheme></xmlExportScheme>"},
      {"columns only",
       {{"a", "t"}},
       {},
       "<xmlExportScheme><Columns>a</Columns><FieldTypes>t</FieldTypes></xmlExportScheme>"},
      {"rows without values",
       {},
       {R("[]"), R("[]")},
       "<xmlExportScheme><Items></Items><Items></Items></xmlExportScheme>"},
      {"empty texts",
       {{"", ""}},
       {R(R"([""])")},
       "<xmlExportScheme><Columns></Columns><FieldTypes></FieldTypes><Items><Field></Field></"
       "Items></xmlExportScheme>"},
      {"escaped everywhere",
       {{"a&b", "<t>"}},
       {R(R"(["line\none"])"), R(R"([["x<", {"k": "\"q\""}]])")},
       "<xmlExportScheme><Columns>a&amp;b</Columns><FieldTypes>&lt;t&gt;</FieldTypes>"
       "<Items><Field>line&#xA;one</Field></Items><Items><Field>[x&lt; "
       "map[k:&#34;q&#34;]]</Field></Items>"
       "</xmlExportScheme>"},
      {"numbers",
       {{"a", "n"}, {"b", "n"}, {"c", "n"}, {"d", "n"}, {"e", "n"}, {"f", "n"}},
       {R("[1, 2.5, -0.0, 1e21, 1.5e-7, 972340869415089664.0]"),
        R("[true, false, 0, -1, 1e-300, 123.456]")},
       "<xmlExportScheme><Columns>a</Columns><Columns>b</Columns><Columns>c</Columns><Columns>d</"
       "Columns>"
       "<Columns>e</Columns><Columns>f</Columns><FieldTypes>n</FieldTypes><FieldTypes>n</"
       "FieldTypes>"
       "<FieldTypes>n</FieldTypes><FieldTypes>n</FieldTypes><FieldTypes>n</"
       "FieldTypes><FieldTypes>n</FieldTypes>"
       "<Items><Field>1</Field><Field>2.5</Field><Field>-0</Field><Field>1000000000000000000000</"
       "Field>"
       "<Field>0.00000015</Field><Field>972340869415089700</Field></Items>"
       "<Items><Field>true</Field><Field>false</Field><Field>0</Field><Field>-1</Field><Field>0." +
           std::string(299, '0') + "1</Field><Field>123.456</Field></Items></xmlExportScheme>"},
  };
  for (const auto& c : cases) {
    auto got = Export(c.cols, c.rows);
    EXPECT_FALSE(got.err) << c.name << ": " << got.err.What();
    EXPECT_EQ(got.out, c.want) << c.name;
  }
}

TEST(AppendEscapedTextTest, EscapesMarkupWhitespaceAndInvalidText) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The control byte case passes its length, since the leading zero byte would otherwise end the
  // string at once. Literals such as "a\xFF" "b" are split because a hex escape would swallow the
  // following b as another digit. Broken input costs one replacement per byte, whereas U+FFFE is
  // one well-formed sequence and costs one in total.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 123", "plain text 123"},
      {"\"'&<>", "&#34;&#39;&amp;&lt;&gt;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {std::string("\x00\x01\x1f\x7f", 4), fffd + fffd + fffd + "\x7f"},
      {"Привет, 世界 🙂", "Привет, 世界 🙂"},
      {"\xEF\xBF\xBD", fffd},  // U+FFFD itself stays
      {"a\xFF"
       "b",
       "a" + fffd + "b"},         // a byte that never starts a character
      {"\xC0\x80", fffd + fffd},  // overlong NUL: two bad bytes
      {"\xE2\x82"
       "A",
       fffd + fffd + "A"},                               // cut short
      {"x\xE2\x82", "x" + fffd + fffd},                  // cut short at the end
      {"\xED\xA0\x80", fffd + fffd + fffd},              // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},   // above U+10FFFF
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", fffd + "|" + fffd},  // U+FFFE, U+FFFF: outside the Char range
      {"\xEE\x80\x80\xF0\x90\x80\x80", "\xEE\x80\x80\xF0\x90\x80\x80"},  // U+E000, U+10000
  };
  for (const auto& [in, want] : cases) {
    // The text already in out must survive, because AppendEscapedText grows the string and writes
    // behind the old end.
    std::string out = "pre:";
    AppendEscapedText(out, in);
    EXPECT_EQ(out, "pre:" + want) << in;
  }
}

TEST(ExportToTest, RowOfWrongLengthStopsTheDocumentThere) {
  const std::vector<ColumnInfo> cols = {{"id", "int"}, {"name", "string"}};
  // The document up to and including the good row, without the closing tag.
  const std::string head =
      "<xmlExportScheme><Columns>id</Columns><Columns>name</Columns><FieldTypes>int</FieldTypes>"
      "<FieldTypes>string</FieldTypes><Items><Field>1</Field><Field>a</Field></Items>";
  const struct {
    const char* bad_row;
    int actual;
  } cases[] = {{R"([1, 2, 3])", 3}, {R"([1])", 1}, {"[]", 0}};
  for (const auto& c : cases) {
    // The bad row sits between two good ones, so the comparison with head shows three things at
    // once: the row before it was flushed, nothing of the bad row was written, and the row after
    // it was never reached.
    auto got = Export(cols, {R(R"([1, "a"])"), R(c.bad_row), R(R"([4, "d"])")});
    EXPECT_EQ(got.out, head) << c.bad_row;
    EXPECT_EQ(
        got.err.What(),
        ::tools::Sprintf(
            "use_case useCase exportTo marshalRow failed: got row with %d columns, but expected 2",
            c.actual));
    // As has to find the typed error beneath the text that exportTo wrapped around it.
    const auto* mismatch = ::tools::As<plugin_use_case::ColumnNumberMismatchError>(got.err);
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->NumOfColumnsExpected, 2);
    EXPECT_EQ(mismatch->NumOfColumnsActual, c.actual);
  }
}

TEST(ExportToTest, WriteFailuresAreWrappedByTheStepThatMetThem) {
  // Longer than kExportWriteBuffer, so the buffer fills and is handed on while the column name or
  // the value is still being written, not at the final flush.
  const std::string big(kExportWriteBuffer + 1000, 'x');
  const struct {
    const char* name;
    std::vector<ColumnInfo> cols;
    std::string row;
    std::string want;
  } cases[] = {
      {"short document: the final flush",
       {{"a", "t"}},
       R("[1]"),
       "use_case useCase exportTo Flush failed: disk full"},
      {"long column list",
       {{big, "t"}},
       R("[1]"),
       "use_case useCase exportTo Encode failed: disk full"},
      {"long value",
       {{"a", "t"}},
       "[\"" + big + "\"]",
       "use_case useCase exportTo marshalRow failed: use_case marshalRow EncodeElement failed: "
       "disk full"},
  };
  for (const auto& c : cases) {
    // With a limit of 0 the first write fails, whichever step makes it. The short document makes
    // its first write in FlushAll, the long name before the head is drained, the long value among
    // the rows.
    StringWriter w(/*fail_after=*/0);
    auto q = QueueOf({c.row});
    EXPECT_EQ(exportTo(::tools::Context::Background(), w, c.cols, q.get()).What(), c.want)
        << c.name;
  }
}

// Past its first buffer a document is written behind the rows: a write that
// fails there is still the rows' failure, nothing is written after it, and
// what came before it is the document's start.
TEST(ExportToTest, AWriteFailingBehindTheRowsIsTheRowsFailure) {
  std::vector<std::string> rows;
  for (int i = 0; i < 20000; ++i) rows.push_back("[" + std::to_string(i) + ",\"row " + std::to_string(i) + "\"]");
  const std::vector<ColumnInfo> cols = {{"n", "int"}, {"s", "string"}};
  // A run without failure gives the reference for the prefix check and the size from which one of
  // the limits is taken.
  const std::string whole = Export(cols, rows).out;
  // Keeps the limits below inside the rows' writes: were the document shorter, the failure could
  // move to the final flush and change the error text. The rows come to about 1.16 million bytes
  // against 4 * 262144 = 1048576.
  ASSERT_GT(whole.size(), 4 * kExportWriteBuffer);
  for (std::size_t fail_after : {std::size_t{0}, 3 * kExportWriteBuffer, whole.size() / 2}) {
    StringWriter w(fail_after);
    auto q = QueueOf(rows);
    // The text is the same whether a later hand-over returns the error or the drain after the last
    // row does, so the timing of the writing thread does not matter.
    EXPECT_EQ(exportTo(::tools::Context::Background(), w, cols, q.get()).What(),
              "use_case useCase exportTo marshalRow failed: use_case marshalRow EncodeElement failed: disk full")
        << fail_after;
    EXPECT_LE(w.out.size(), fail_after);
    // Together with the size check: what was written is an unbroken start of the document, with no
    // later chunk following the failed one.
    EXPECT_EQ(whole.compare(0, w.out.size(), w.out), 0) << fail_after;
  }
}

// Long values leave piece by piece (never cutting a character) and read the
// same as short ones.
TEST(ExportToTest, LongValuesAreWrittenPieceByPiece) {
  // The repeated piece is 18 bytes long, so the 16384-byte slices end at shifting places in it.
  // The first ends just before 世; the second would end inside 界, and CutPoint moves it one byte
  // back to 16383.
  std::string text;
  while (text.size() < 3 * kExportWriteBuffer) text += "é<\"世界\xFF🙂abc";
  const std::string json_text = [&] {
    std::string j;
    // The quote is the one character here that JSON needs escaped; the text has no backslash and
    // no control characters, and the FF byte goes in raw.
    for (char c : text) j += c == '"' ? std::string("\\\"") : std::string(1, c);
    return j;
  }();
  // The short value beside the long one and the row after it show that the output goes on
  // correctly once the slices are done.
  auto got = Export({{"a", "t"}, {"b", "t"}}, {"[\"" + json_text + "\", \"x\"]", "[1, \"tail\"]"});
  EXPECT_FALSE(got.err) << got.err.What();
  std::string want = "<xmlExportScheme><Columns>a</Columns><Columns>b</Columns><FieldTypes>t</FieldTypes>"
                     "<FieldTypes>t</FieldTypes><Items><Field>";
  // Escapes the text in one call, so a difference would point to the slicing and not to the
  // escapes themselves.
  AppendEscapedText(want, text);
  want += "</Field><Field>x</Field></Items><Items><Field>1</Field><Field>";
  want += "tail</Field></Items></xmlExportScheme>";
  // A bare comparison keeps a failure from printing two documents of several hundred kilobytes;
  // the sizes on the next line give a first hint instead.
  EXPECT_TRUE(got.out == want);
  EXPECT_EQ(got.out.size(), want.size());
}

TEST(ExportToTest, MissingRowsQueueIsAProgrammingError) {
  StringWriter w;
  // A try block and not EXPECT_THROW, so that the message can be checked along with the type.
  try {
    (void)exportTo(::tools::Context::Background(), w, {}, nullptr);  // throws
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "nil params field");
  }
}

TEST(ExportToTest, EndedContextStopsTheWaitForRows) {
  auto [ctx, cancel] = ::tools::WithCancel(::tools::Context::Background());
  // With no rows and no close, the cancelled context is the only thing that can end the wait.
  auto q = std::make_shared<plugin_use_case::RowsQueue>();  // never closed
  // Cancelled once this thread is asleep waiting for rows.
  const pid_t exporter = ::tools::testing::ThisThreadId();
  std::thread canceller([c = cancel, exporter] {
    // A failed expectation does not stop the lambda, so the cancel below is still called and the
    // export cannot wait forever.
    EXPECT_TRUE(::tools::testing::Eventually([&] { return ::tools::testing::Blocked(exporter); }));
    c();
  });
  StringWriter w;
  ::tools::Error err = exportTo(ctx, w, {}, q.get());
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_TRUE(::tools::Is(err, ::tools::ErrCanceled));
  EXPECT_EQ(err.What(), "use_case useCase exportTo Recv failed: context canceled");
}

// The document leaves in chunks of about kExportWriteBuffer bytes while rows
// still arrive: the producer only closes the queue once output has been seen.
TEST(ExportToTest, StreamsRowsThroughTheBufferAsTheyArrive) {
  struct SeenWriter final : Writer {
    ::tools::Error Write(std::string_view d) override {
      // Writes come from the thread that exportTo runs behind the rows, while the producer waits
      // on the same counters, so mu guards both of them.
      std::lock_guard lk(mu);
      bytes += d.size();
      largest = std::max(largest, d.size());
      cv.notify_all();
      return {};
    }
    std::mutex mu;
    std::condition_variable cv;
    std::size_t bytes = 0, largest = 0;
  } w;
  auto q = std::make_shared<plugin_use_case::RowsQueue>();
  constexpr std::size_t kRows = 20000;
  // Set on the producer's thread without a lock of its own; reading it is sound because it happens
  // after the join.
  bool seen_before_close = false;
  std::thread producer([&] {
    // 200 batches of 100 rows at 78 bytes a row make about 1.56 million bytes, several times
    // kExportWriteBuffer, so output must appear before the end.
    for (std::size_t i = 0; i < kRows / 100; ++i) {
      plugin_use_case::RowBatch batch = q->Reuse();
      for (int k = 0; k < 100; ++k) {
        batch.AddNumber(1.5);
        batch.AddString("text");
        batch.AddNull();
        batch.EndRow();
      }
      q->Send(::tools::Context::Background(), std::move(batch));
    }
    std::unique_lock lk(w.mu);
    // The predicate also covers a write that happened before the wait began. If the exporter held
    // all output back until the rows ended, the wait would time out, the queue would still be
    // closed, and the test would fail instead of hanging.
    seen_before_close = w.cv.wait_for(lk, 5s, [&] { return w.bytes > 0; });
    // Released before the close, as the writes still to come need mu.
    lk.unlock();
    q->Close();
  });
  ::tools::Error err =
      exportTo(::tools::Context::Background(), w, {{"a", "n"}, {"b", "s"}, {"c", "x"}}, q.get());
  producer.join();
  EXPECT_FALSE(err) << err.What();
  EXPECT_TRUE(seen_before_close);
  const std::string frame =
      "<xmlExportScheme><Columns>a</Columns><Columns>b</Columns><Columns>c</Columns><FieldTypes>n</"
      "FieldTypes>"
      "<FieldTypes>s</FieldTypes><FieldTypes>x</FieldTypes></xmlExportScheme>";
  const std::string row =
      "<Items><Field>1.5</Field><Field>text</Field><Field>&lt;nil&gt;</Field></Items>";
  // Only the sizes are compared, since the writer keeps no text: a lost or repeated chunk would
  // change the total.
  EXPECT_EQ(w.bytes, frame.size() + kRows * row.size());
  // The buffer is checked after each row, so it overshoots its mark by less than one row; the
  // bound allows a whole batch.
  EXPECT_LE(w.largest, kExportWriteBuffer + 100 * row.size());
}

}  // namespace
}  // namespace internal::export_tools
