/*
 * Checks the text line, the order of the field set and the three wrappers, first each alone and
 * then chained. Records made by Record carry one fixed time, and lines are compared whole, down to
 * the closing newline. Wrappers are tested over a FakeFormatter, which prints the fields it
 * receives so that an added field shows without the text layout, or fails on demand to exercise
 * the error path.
 */
#include "tools/logging/formatters/formatter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tools/text/format.hpp"
#include "tools/tracing/trace.hpp"
#include "tools/types/authentication_info.hpp"

namespace tools::logging::formatters {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// 2025-01-15 10:42:07.512 UTC
const Clock::time_point kTime = Clock::time_point(1736937727512ms);

class TextFormatterTest : public ::testing::Test {
 protected:
  // The line shows local time, so the expected 10:42:07 holds only in UTC. The zone must be set
  // before the first line is formatted, because the formatter caches the text of a second per
  // thread.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

Entry Record(std::string message, Fields fields, tools::Level level = tools::Level::kInfo) {
  Entry e;
  // The fixed time ends in 512 ms, which the line drops but a Datetime field keeps.
  e.time = kTime;
  e.level = level;
  e.message = std::move(message);
  e.data = std::move(fields);
  return e;
}

// Takes a copy because Format needs a record it may change, while the table cases are const.
std::string Line(Entry e) {
  auto r = TextFormatter().Format(e);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// The clash case shows that the order is that of the written keys: fields.time comes before
// instanceID, though time alone would follow it.
TEST_F(TextFormatterTest, LaysOutFixedPairsThenSortedFields) {
  struct Case {
    const char* name;
    Entry entry;
    std::string want;
  };
  const Case cases[] = {
      {"typical",
       Record("hello", {{"serviceName", "file-xml"}, {"instanceID", "0"}, {"Datetime", 123}}),
       "time=\"2025-01-15 10:42:07\" logLevel=info message=hello Datetime=123 instanceID=0 "
       "serviceName=file-xml\n"},
      {"empty message left out", Record("", {{"a", 1}}, tools::Level::kWarning),
       "time=\"2025-01-15 10:42:07\" logLevel=warning a=1\n"},
      {"no fields", Record("x", {}, tools::Level::kTrace),
       "time=\"2025-01-15 10:42:07\" logLevel=trace message=x\n"},
      {"empty field value bare", Record("m", {{"k", ""}}),
       "time=\"2025-01-15 10:42:07\" logLevel=info message=m k=\n"},
      {"message quoted with escapes", Record("say \"hi\" now", {}),
       "time=\"2025-01-15 10:42:07\" logLevel=info message=\"say \\\"hi\\\" now\"\n"},
      {"clashing keys prefixed and sorted as written",
       Record("m", {{"message", "f"},
                    {"time", "t"},
                    {"logLevel", "l"},
                    {"error", "e"},
                    {"instanceID", "0"}}),
       "time=\"2025-01-15 10:42:07\" logLevel=info message=m error=e fields.logLevel=l "
       "fields.message=f fields.time=t instanceID=0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Line(c.entry), c.want) << c.name;
}

// The message is empty, so its pair is left out and only the value varies. a=b is quoted because
// '=' is outside the bare set, while 1e+06 is bare.
TEST_F(TextFormatterTest, QuotesOnlyWhatNeedsQuoting) {
  struct Case {
    Value value;
    std::string want;
  };
  const Case cases[] = {
      {"a-Z.0_9/x@y^z+w", "a-Z.0_9/x@y^z+w"},
      {"two words", "\"two words\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\x01", 4), "\"nul\\x01\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable non-ASCII kept as is
      {"a=b", "\"a=b\""},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
      {1.5, "1.5"},
      {1e6, "1e+06"},
      {true, "true"},
      {tools::Error::New("open failed: no such file"), "\"open failed: no such file\""},
      {tools::Error(), "\"<nil>\""},
      {std::chrono::milliseconds(1500), "1.5s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line(Record("", {{"v", c.value}})),
              "time=\"2025-01-15 10:42:07\" logLevel=info v=" + c.want + "\n")
        << c.want;
  }
}

// Quote itself supplies the expected text, which works because each sample holds a space and so is
// quoted. The samples mix plain runs, escapes, multi-byte characters and invalid bytes to cross
// the run boundaries in AppendQuoted.
TEST_F(TextFormatterTest, QuotedTextMatchesQuote) {
  const std::string texts[] = {
      "plain words",
      "tab\there \"q\" back\\slash",
      "caf\xc3\xa9 \xe2\x80\xa8 sep",  // a printable letter and U+2028 (escaped)
      "bad \xff\xc3 bytes \x7f del",
      std::string("nul \0 and \x1b esc", 15),
      "\xf0\x9f\x98\x80 emoji \xc2\xa0 nbsp",
  };
  for (const auto& t : texts) {
    EXPECT_EQ(Line(Record(t, {})),
              "time=\"2025-01-15 10:42:07\" logLevel=info message=" + Quote(t) + "\n")
        << t;
  }
}

// Byte order puts "B" (0x42) before "a" (0x61). Setting "a" again replaces 2 with "x", leaving
// three keys.
TEST(FieldsTest, SetKeepsByteOrderAndReplaces) {
  Fields f{{"b", 1}, {"a", 2}, {"B", 3}};
  f.Set("a", "x");
  std::vector<std::string> keys;
  for (const auto& [k, v] : f) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
  ASSERT_NE(f.Find("a"), nullptr);
  EXPECT_EQ(*f.Find("a"), Value("x"));
  EXPECT_EQ(f.Find("c"), nullptr);
}

// Records what the inner formatter saw and fails when asked to.
class FakeFormatter final : public Formatter {
 public:
  explicit FakeFormatter(tools::Error fail = {}) : fail_(std::move(fail)) {}
  tools::Status FormatTo(Entry& entry, std::string& out) const override {
    if (fail_) {
      // Written before failing, so that a wrapper which did not cut the output back would be
      // caught.
      out += "partial";
      return Fail(fail_);
    }
    for (const auto& [k, v] : entry.data) out += k + "=" + v.Text() + ";";
    return {};
  }

 private:
  tools::Error fail_;
};

std::string Formatted(const Formatter& f, Entry& e) {
  auto r = f.Format(e);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

tools::Context CtxWithSpan(const trace::TraceId& id) {
  trace::SpanContext sc;
  sc.trace_id = id;
  sc.span_id = trace::SpanId::Random();
  return tools::Context::Background().WithSpan(
      std::make_shared<trace::Span>("op", trace::SpanKind::kServer, sc, trace::SpanId{}, true));
}

// The second record holds a text under Datetime: presence alone decides, not the type, so the
// clock value does not replace it.
TEST(WithDatetimeTest, AddsMillisecondsFromClockUnlessPresent) {
  WithDatetime f(std::make_unique<FakeFormatter>(), [] { return kTime; });
  Entry fresh;
  EXPECT_EQ(Formatted(f, fresh), "Datetime=1736937727512;");

  Entry supplied;
  supplied.data.Set("Datetime", "caller");
  EXPECT_EQ(Formatted(f, supplied), "Datetime=caller;");
}

TEST(WithTraceIdTest, ZerosWithoutSpanAndReplacesCallerValue) {
  WithTraceId f(std::make_unique<FakeFormatter>());
  const std::string zeros(32, '0');

  Entry no_ctx;
  EXPECT_EQ(Formatted(f, no_ctx), "traceId=" + zeros + ";");

  // A context without a span must give the same zeros as no context at all.
  Entry no_span;
  no_span.context = tools::Context::Background().WithValue("k", 1);
  EXPECT_EQ(Formatted(f, no_span), "traceId=" + zeros + ";");

  auto id = trace::TraceId::FromHex("0af7651916cd43dd8448eb211c80319c");
  ASSERT_TRUE(id);
  Entry with_span;
  // Unlike Datetime, a traceId from the caller is overwritten.
  with_span.data.Set("traceId", "caller");
  with_span.context = CtxWithSpan(*id);
  EXPECT_EQ(Formatted(f, with_span), "traceId=0af7651916cd43dd8448eb211c80319c;");
}

// The first Id is the largest unsigned 64-bit number, which would come out as -1 if it passed
// through a signed field.
TEST(WithUserIdTest, TakesIdFromAuthenticationInfoOnly) {
  WithUserId f(std::make_unique<FakeFormatter>());
  Entry with_user;
  with_user.context = tools::Context::Background().WithValue(
      types::kAuthenticationInfoKey,
      types::AuthenticationInfo{.Id = 18446744073709551615u, .Username = "u", .Shared = false});
  EXPECT_EQ(Formatted(f, with_user), "userId=18446744073709551615;");

  Entry no_ctx;
  EXPECT_EQ(Formatted(f, no_ctx), "");

  Entry other_type;
  other_type.context =
      tools::Context::Background().WithValue(types::kAuthenticationInfoKey, std::string("7"));
  EXPECT_EQ(Formatted(f, other_type), "");
}

TEST(FormatterChainTest, TypicalRecordInOrder) {
  // This test is outside the fixture, so it sets the zone itself.
  setenv("TZ", "UTC", 1);
  tzset();
  auto chain = NewFormatterChain();
  Entry e = Record("started", {{"serviceName", "file-xml"},
                               {"serviceVersion", "2.7.1"},
                               {"instanceID", "0"},
                               {"Datetime", 5}});
  e.context = tools::Context::Background().WithValue(
      types::kAuthenticationInfoKey,
      types::AuthenticationInfo{.Id = 9, .Username = "u", .Shared = false});
  // Datetime was supplied as 5, so the line does not depend on the system clock; it sorts first
  // because 'D' precedes the lower-case letters in byte order.
  EXPECT_EQ(Formatted(*chain, e),
            "time=\"2025-01-15 10:42:07\" logLevel=info message=started Datetime=5 instanceID=0 "
            "serviceName=file-xml serviceVersion=2.7.1 traceId=00000000000000000000000000000000 "
            "userId=9\n");
}

TEST(FormatterChainTest, InnerErrorsWrappedByEachLayerAndOutputUntouched) {
  const tools::Error boom = tools::Error::New("boom");
  auto chain = std::make_unique<WithUserId>(std::make_unique<WithTraceId>(
      std::make_unique<WithDatetime>(std::make_unique<FakeFormatter>(boom))));
  Entry e;
  // Text already present shows that a failure cuts back to the former length and not to empty.
  std::string out = "kept";
  auto r = chain->FormatTo(e, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "tools formatters WithUserId Format Format failed: tools formatters WithTraceId Format "
            "Format failed: tools formatters WithDatetime Format Format failed: boom");
  // The innermost error must still be found under three layers of wrapping.
  EXPECT_TRUE(tools::Is(r.error(), boom));
  EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace tools::logging::formatters
