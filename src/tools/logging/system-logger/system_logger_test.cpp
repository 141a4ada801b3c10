/*
 * Exercises the logger by giving it in-memory outputs, logging through it and comparing the text
 * of the lines that come out. MemoryWriter collects lines and can wait for those written by
 * another thread, FailingWriter supplies an output error, and FieldOf and MessageOf cut single
 * values out of a line. The SystemLoggerTest cases work on a LocalLogger, so they share no logger
 * state. The GlobalLoggerTest cases go through the process-wide Global() and swap its base with
 * SetBase, so what one leaves installed is what the next one finds. Cases that end the process, or
 * need it as freshly started, run their body in a death-test child.
 */
#include "tools/logging/system-logger/system_logger.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tools/testing/eventually.hpp"
#include "tools/testing/scoped.hpp"
#include "tools/tracing/trace.hpp"
#include "tools/types/authentication_info.hpp"
#include "tools/system/version.hpp"

namespace tools::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps every line; optionally slow, to show that a record's time is read once.
class MemoryWriter final : public Writer {
 public:
  explicit MemoryWriter(std::chrono::milliseconds delay = 0ms) : delay_(delay) {}
  // The delay is spent before the lock is taken, so a slow writer holds up its caller but not a
  // thread that reads Lines or Count.
  tools::Error Write(std::string_view line) override {
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
    return {};
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // writing.
  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return lines_.size();
  }
  // With a done() that stays false, only the count or the time limit ends the wait; a false result
  // means that fewer than n lines had arrived within kMaxTestWait.
  bool WaitFor(std::size_t n) {
    return WaitUntil(n, [] { return false; });
  }
  // Until n lines have arrived or done() holds; Poke wakes it to look at done().
  bool WaitUntil(std::size_t n, const std::function<bool()>& done) {
    std::unique_lock lk(mu_);
    // The predicate runs with mu_ held, so done() must not call back into this writer. n is
    // compared with all lines since the writer was made, not since this call, so a caller that
    // wants new lines adds the count it already had.
    return cv_.wait_for(lk, tools::testing::kMaxTestWait, [&] { return lines_.size() >= n || done(); });
  }
  void Poke() {
    // The lock closes the gap between a waiter's look at done() and its going to sleep. Without
    // it, a change made in that gap could go unnoticed until the next line or the time limit.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Fails each write with a fixed text that the tests then look for on standard error.
class FailingWriter final : public Writer {
 public:
  tools::Error Write(std::string_view) override { return tools::Error::New("disk on fire"); }
};

// The unquoted value written for key, or "<absent>".
std::string FieldOf(const std::string& line, const std::string& key) {
  // The leading space and the "=" keep key from matching the tail of a longer name. They also mean
  // that the first field of a line is not found, as no space precedes it.
  const std::string needle = " " + key + "=";
  const std::size_t at = line.find(needle);
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + needle.size();
  // A value stops at the first space or newline, so message="a b" would give only the part up to
  // the a, opening quote included; tests of such values match the text with HasSubstr instead. If
  // neither character follows, end is npos and substr runs to the end of the line.
  const std::size_t end = line.find_first_of(" \n", start);
  return line.substr(start, end - start);
}

std::string MessageOf(const std::string& line) {
  return FieldOf(line, "message");
}

// Makes a context whose span has a known trace id, so that a test can predict the traceId field;
// the span id is random. trace_hex must be a valid trace id, because the result of FromHex is
// dereferenced at once.
tools::Context CtxWithSpan(std::string_view trace_hex) {
  trace::SpanContext sc;
  sc.trace_id = *trace::TraceId::FromHex(trace_hex);
  sc.span_id = trace::SpanId::Random();
  return tools::Context::Background().WithSpan(
      std::make_shared<trace::Span>("op", trace::SpanKind::kServer, sc, trace::SpanId{}, true));
}

// A logger of its own, with memory outputs.
struct LocalLogger {
  // The body runs after both members are initialised, so out already exists when it is handed over
  // as the only output.
  explicit LocalLogger(std::uint32_t level = 4) : logger(New()) {
    logger.Base()->GetLogger()->SetLevel(level);
    logger.Base()->GetLogger()->SetOutputs({NewWriterOutput(out)});
  }
  // Shared with the logger's output, so a test can read the lines back, or install a new output
  // list that still includes this writer.
  std::shared_ptr<MemoryWriter> out = std::make_shared<MemoryWriter>();
  SystemLogger logger;
};

TEST(SystemLoggerTest, LevelDecidesWhichRecordsAreWritten) {
  struct Case {
    std::uint32_t level;
    std::vector<std::string> want;
  };
  // A higher number admits more records: 2 stops after error, 4 after info and print, and 6 adds
  // debug and trace. 0 admits none of these six calls, and 9 gives the same as 6.
  const Case cases[] = {
      {4, {"error", "warning", "info", "print"}},
      {0, {}},
      {2, {"error"}},
      {6, {"error", "warning", "info", "print", "debug", "trace"}},
      {9, {"error", "warning", "info", "print", "debug", "trace"}},
  };
  for (const auto& c : cases) {
    LocalLogger l(c.level);
    const auto ctx = tools::Context::Background();
    l.logger.ErrorfWithCtx(ctx, "%s", "error");
    l.logger.Warning("warning");
    l.logger.InfolnWithCtx(ctx, "info");
    l.logger.Print("print");
    l.logger.DebugfWithCtx(ctx, "debug");
    l.logger.TracefWithCtx(ctx, "trace");
    std::vector<std::string> got;
    // Each message is a single word, so MessageOf returns it whole.
    for (const auto& line : l.out->Lines()) got.push_back(MessageOf(line));
    EXPECT_EQ(got, c.want) << "level " << c.level;
  }
}

TEST(SystemLoggerTest, OutputGetsOnlyItsLevels) {
  LocalLogger l(6);
  auto errors_only = std::make_shared<MemoryWriter>();
  // Level 6 lets both records past the logger, so an "i" missing from errors_only can only be due
  // to that output's own level list. The call replaces the earlier outputs, which is why l.out is
  // named again.
  l.logger.Base()->GetLogger()->SetOutputs(
      {NewWriterOutput(l.out), NewWriterOutput(errors_only, {Level::kError})});
  l.logger.Info("i");
  l.logger.Error("e");
  EXPECT_EQ(l.out->Lines().size(), 2u);
  ASSERT_EQ(errors_only->Lines().size(), 1u);
  EXPECT_EQ(MessageOf(errors_only->Lines()[0]), "e");
}

TEST(SystemLoggerTest, PanicIsWrittenThenRaisedEvenAtLevelZero) {
  LocalLogger l(0);
  try {
    // Level 0 drops even error records, yet this one must be both written and thrown. The FAIL
    // below is reached only if nothing was thrown.
    l.logger.Panicf("broken %d", 7);
    FAIL() << "no PanicError";
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "broken 7");
    EXPECT_EQ(e.Record().level, Level::kPanic);
  }
  ASSERT_EQ(l.out->Lines().size(), 1u);
  EXPECT_THAT(l.out->Lines()[0], HasSubstr("logLevel=panic message=\"broken 7\""));
}

TEST(SystemLoggerTest, MessagesJoinedAsPrintLinePrintAndPrintf) {
  LocalLogger l;
  l.logger.Info("a", 1, 2, "b", true);
  l.logger.Infoln("a", 1, 2, "b");
  l.logger.Infof("%s=%d", "n", 3);
  l.logger.Logln(Level::kWarning, "x", "y");
  auto lines = l.out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  // Info puts a space between two neighbours only when neither is a string: 1 and 2 are parted,
  // but "a" and 1, 2 and "b", and "b" and true are joined.
  EXPECT_THAT(lines[0], HasSubstr(" message=\"a1 2btrue\""));
  // The ln forms put a space between all operands, strings included.
  EXPECT_THAT(lines[1], HasSubstr(" message=\"a 1 2 b\""));
  EXPECT_THAT(lines[2], HasSubstr(" message=\"n=3\""));
  EXPECT_THAT(lines[3], HasSubstr("logLevel=warning message=\"x y\""));
}

TEST(SystemLoggerTest, ContextGivesTraceIdAndUserId) {
  LocalLogger l;
  // A value under some other key yields no userId field at all, whereas a missing span still
  // yields a traceId, made of 32 zeros.
  l.logger.InfolnWithCtx(tools::Context::Background().WithValue("other", 1), "no span");
  const auto ctx =
      CtxWithSpan("4bf92f3577b34da6a3ce929d0e0e4736")
          .WithValue(types::kAuthenticationInfoKey,
                     types::AuthenticationInfo{.Id = 42, .Username = "u", .Shared = false});
  l.logger.InfofWithCtx(ctx, "with %s", "span");
  auto lines = l.out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(FieldOf(lines[0], "traceId"), std::string(32, '0'));
  EXPECT_EQ(FieldOf(lines[0], "userId"), "<absent>");
  EXPECT_EQ(FieldOf(lines[1], "traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(FieldOf(lines[1], "userId"), "42");
}

TEST(SystemLoggerTest, CallerDatetimeKeptAndTraceIdReplaced) {
  LocalLogger l;
  // The two caller fields are treated differently: Datetime keeps the given 12345, while traceId
  // is set by the logger, so "mine" gives way to the zeros used when there is no span.
  l.logger.WithFields({{"Datetime", 12345}, {"traceId", "mine"}}).Info("m");
  auto lines = l.out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(FieldOf(lines[0], "Datetime"), "12345");
  EXPECT_EQ(FieldOf(lines[0], "traceId"), std::string(32, '0'));
}

TEST(SystemLoggerTest, DerivedEntriesCopyFieldsAndLeaveBaseAlone) {
  LocalLogger l;
  Entry a = l.logger.WithField("k", "a");
  // b is derived from a and so inherits k, then adds an error and a trace id. The later check that
  // a's line has no error shows that the derivation did not touch a.
  Entry b = a.WithError(tools::Error::New("bad thing"))
                .WithContext(CtxWithSpan("0af7651916cd43dd8448eb211c80319c"));
  // This entry is only rendered with String() below and not logged, so it adds nothing to the
  // three lines counted.
  Entry fixed = l.logger.WithTime(std::chrono::system_clock::time_point(1736937727512ms));
  a.Info("from a");
  b.Info("from b");
  l.logger.Info("from base");
  auto lines = l.out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(FieldOf(lines[0], "error"), "<absent>");
  EXPECT_THAT(lines[1], HasSubstr(" error=\"bad thing\" "));
  EXPECT_EQ(FieldOf(lines[1], "k"), "a");
  EXPECT_EQ(FieldOf(lines[1], "traceId"), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(FieldOf(lines[2], "k"), "<absent>");
  EXPECT_TRUE(l.logger.Base()->Data().empty());
  auto text = fixed.String();
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("logLevel=info"));
  // These are the whole seconds of the 1736937727512 ms given to WithTime. The expected text is
  // built from local time, so the check holds in whatever zone the test runs, and the closing
  // quote right after the seconds shows that the 512 ms are not part of this field. The text takes
  // 26 characters, which fits want.
  std::time_t t = 1736937727;
  std::tm tm{};
  localtime_r(&t, &tm);
  char want[32];
  std::strftime(want, sizeof want, "time=\"%Y-%m-%d %H:%M:%S\"", &tm);
  EXPECT_THAT(*text, StartsWith(want));
  EXPECT_FALSE(l.logger.HasCaller());
}

TEST(SystemLoggerTest, AllOutputsOfOneRecordShareDatetime) {
  LocalLogger l;
  auto slow = std::make_shared<MemoryWriter>(20ms);
  // The slow writer has to come first: its 20 ms then pass before l.out is reached, and a time
  // read separately for each output would make the two lines differ.
  l.logger.Base()->GetLogger()->SetOutputs({NewWriterOutput(slow), NewWriterOutput(l.out)});
  l.logger.Info("once");
  ASSERT_EQ(slow->Lines().size(), 1u);
  ASSERT_EQ(l.out->Lines().size(), 1u);
  EXPECT_EQ(slow->Lines()[0], l.out->Lines()[0]);
}

TEST(SystemLoggerTest, FailingOutputSkipsLaterOutputsAndReportsOnStderr) {
  LocalLogger l;
  auto first = std::make_shared<MemoryWriter>();
  // Outputs run in list order, so first has its line before the failure and l.out, placed behind
  // it, gets nothing. The failure does not disable anything: the second record is tried afresh,
  // which gives the second message on standard error.
  l.logger.Base()->GetLogger()->SetOutputs({NewWriterOutput(first),
                                            NewWriterOutput(std::make_shared<FailingWriter>()),
                                            NewWriterOutput(l.out)});
  ::testing::internal::CaptureStderr();
  l.logger.Info("one");
  l.logger.Info("two");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to fire hook: disk on fire\nFailed to fire hook: disk on fire\n");
  EXPECT_EQ(first->Lines().size(), 2u);
  EXPECT_TRUE(l.out->Lines().empty());
}

TEST(SystemLoggerTest, BestEffortOutputReportsItsFailureAndLaterOutputsStillGetTheRecord) {
  LocalLogger l;
  auto first = std::make_shared<MemoryWriter>();
  // Only the failing output is wrapped, and that is enough for the record to go on to l.out after
  // the failure has been reported.
  l.logger.Base()->GetLogger()->SetOutputs({NewWriterOutput(first),
                                            NewBestEffortOutput(NewWriterOutput(std::make_shared<FailingWriter>())),
                                            NewWriterOutput(l.out)});
  ::testing::internal::CaptureStderr();
  l.logger.Info("one");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: disk on fire\n");
  ASSERT_EQ(l.out->Lines().size(), 1u);
  EXPECT_EQ(l.out->Lines(), first->Lines());
}

TEST(SystemLoggerTest, WriterLogsEachLineAtItsLevel) {
  LocalLogger l;
  auto info = l.logger.Writer();
  auto warn = l.logger.WithField("src", "http").WriterLevel(Level::kWarning);
  // One Write carries two lines and must give two records; the carriage return before the first
  // newline does not become part of the message.
  ASSERT_FALSE(info->Write("GET /a 200\r\n[recovery] panic\n"));
  info->Close();
  // Allows for records that arrive after Write has returned. Waiting here, before anything is
  // written to warn, also fixes the order of the three lines checked below.
  ASSERT_TRUE(l.out->WaitFor(2));
  ASSERT_FALSE(warn->Write("slow\n"));
  // Ends this writer by releasing it, where info was closed explicitly. The count of 3 awaited
  // next includes the two earlier lines.
  warn.reset();
  ASSERT_TRUE(l.out->WaitFor(3));
  auto lines = l.out->Lines();
  EXPECT_THAT(lines[0], HasSubstr("logLevel=info message=\"GET /a 200\" "));
  EXPECT_THAT(lines[1], HasSubstr("logLevel=info message=\"[recovery] panic\" "));
  EXPECT_THAT(lines[2], HasSubstr("logLevel=warning message=slow "));
  EXPECT_EQ(FieldOf(lines[2], "src"), "http");
}

TEST(SystemLoggerTest, FatalExitsWithStatusOneEvenWhenLevelExcludesIt) {
  // The forked child must write to the file this process made.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (std::uint32_t level : {0u, 4u}) {
    // mkstemp overwrites the X characters in place, so the template has to be a writable array and
    // is made anew for each level.
    char tmpl[] = "/tmp/fatal_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The child inherits fd, so what it writes lands in the file that this process reads back by
    // name after the child has exited.
    EXPECT_EXIT(
        {
          LocalLogger l(level);
          l.logger.Base()->GetLogger()->SetOutputs(
              {NewWriterOutput(std::make_shared<FdWriter>(fd))});
          l.logger.Fatalf("bye %d", 1);
        },
        ::testing::ExitedWithCode(1), "");
    std::ifstream in(tmpl);
    std::stringstream ss;
    ss << in.rdbuf();
    // Unlike a panic record, a fatal one is not written at level 0, but the exit with status 1 is
    // expected at both levels.
    if (level == 0)
      EXPECT_EQ(ss.str(), "");
    else
      EXPECT_THAT(ss.str(), HasSubstr("logLevel=fatal message=\"bye 1\""));
    ::close(fd);
    ::unlink(tmpl);
  }
}

TEST(GlobalLoggerTest, RecordsBeforeSetUpGoNowhere) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test alone, so it sees the global as the program starts.
  EXPECT_EXIT(
      {
        ::testing::internal::CaptureStdout();
        Global().Info("before set-up");
        Global().InfofWithCtx(tools::Context::Background(), "before %s", "set-up");
        const bool quiet = ::testing::internal::GetCapturedStdout().empty();
        const auto logger = Global().Base()->GetLogger();
        std::_Exit(quiet && logger->Outputs().empty() && logger->GetLevel() == 4 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(GlobalLoggerTest, ReinitialisationReachesEntriesDerivedEarlier) {
  auto first = std::make_shared<MemoryWriter>();
  auto second = std::make_shared<MemoryWriter>();
  Global().SetBase(NewSystemLogger("file-xml", 0, "", 4, {NewWriterOutput(first)}));
  Entry earlier = Global().WithField("component", "terminator");
  earlier.Info("one");

  // The new base differs in output, level, instance and version. The earlier entry follows it in
  // output and level, so its info is dropped at level 2 and its error lands in second. It keeps
  // the fields it was derived with, so that line still says instanceID 0 and not 77.
  Global().SetBase(NewSystemLogger("file-xml", 77, "2.7.1", 2, {NewWriterOutput(second)}));
  earlier.Info("dropped: info is above level 2");
  earlier.Error("two");
  Global().Error("three");

  ASSERT_EQ(first->Lines().size(), 1u);
  EXPECT_EQ(FieldOf(first->Lines()[0], "instanceID"), "0");
  // The empty version passed to NewSystemLogger comes out as 1.0.0.
  EXPECT_EQ(FieldOf(first->Lines()[0], "serviceVersion"), "1.0.0");
  auto lines = second->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "two");
  EXPECT_EQ(FieldOf(lines[0], "instanceID"), "0");
  EXPECT_EQ(FieldOf(lines[0], "component"), "terminator");
  EXPECT_EQ(FieldOf(lines[1], "instanceID"), "77");
  EXPECT_EQ(FieldOf(lines[1], "serviceVersion"), "2.7.1");
  EXPECT_EQ(FieldOf(lines[1], "component"), "<absent>");
}

TEST(GlobalLoggerTest, DefaultInitWritesSameLineToFileAndStdout) {
  char tmpl[] = "/tmp/default_init_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // The "platform" directory does not exist yet, so the file can be read back only if the
  // initialisation creates the directory too.
  const fs::path path = fs::path(tmpl) / "platform" / "file-xml.log";
  tools::testing::ScopedProgramVersion version("2.7.1");
  DefaultSystemLoggerInit(path.string(), "file-xml", 4);
  ::testing::internal::CaptureStdout();
  Global().InfofWithCtx(tools::Context::Background(), "hello %s", "world");
  Global().Debug("not written");
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::ifstream in(path);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(file.str(), out);
  EXPECT_THAT(out, HasSubstr(" logLevel=info message=\"hello world\" Datetime="));
  EXPECT_THAT(out, HasSubstr(" instanceID=0 serviceName=file-xml serviceVersion=2.7.1 traceId="));
  EXPECT_THAT(out, Not(HasSubstr("not written")));
  // Takes the file and standard output away from the global logger before the directory is
  // removed, so later tests do not write to them.
  Global().SetBase(NewSystemLogger("file-xml", 0, "", 4, {}));
  fs::remove_all(tmpl);
}

TEST(GlobalLoggerTest, RecordGoesWhollyToOldOrNewOutputsWhileReinitialising) {
  // Both writers of a pair are installed on the same base. A record split between an old and a new
  // base would reach a of one pair and b of the other, leaving the pairs unequal.
  struct Pair {
    std::shared_ptr<MemoryWriter> a = std::make_shared<MemoryWriter>();
    std::shared_ptr<MemoryWriter> b = std::make_shared<MemoryWriter>();
  };
  Pair pairs[2];
  Global().SetBase(NewSystemLogger("file-xml", 0, "", 4,
                                   {NewWriterOutput(pairs[0].a), NewWriterOutput(pairs[0].b)}));
  constexpr int kThreads = 2, kRecords = 3000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below.
    loggers.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        Global().InfofWithCtx(tools::Context::Background(), "%d-%d", t, i);
      // The count must drop before the Poke, since the swapping thread may be asleep waiting for
      // lines that will not come and looks at running when woken. Both pairs are poked because
      // either may be the one it waits on.
      --running;
      for (Pair& p : pairs) p.a->Poke();
    });
  }
  // Starts at 1 because pair 0 is already installed, so the first swap goes to pair 1 and the two
  // then alternate.
  for (int i = 1; running > 0; ++i) {
    Pair& p = pairs[i % 2];
    // The writers keep their lines from earlier turns, so the count is taken before the swap: with
    // 120 lines already there, the wait below is for 170.
    const std::size_t had = p.a->Count();
    Global().SetBase(NewSystemLogger("file-xml", static_cast<std::uint64_t>(i), "", 4,
                                     {NewWriterOutput(p.a), NewWriterOutput(p.b)}));
    // Records land on each base before the next swap (until the loggers end).
    ASSERT_TRUE(p.a->WaitUntil(had + 50, [&] { return running == 0; }));
  }
  for (auto& th : loggers) th.join();
  // Concurrent records may reach the two outputs of a pair in different orders.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // Equal contents within each pair show that no record was split. Counting only the a side is
  // then enough, and 2 threads times 3000 records must give 6000, so none was lost or repeated.
  for (const Pair& p : pairs) EXPECT_EQ(sorted(p.a->Lines()), sorted(p.b->Lines()));
  EXPECT_EQ(pairs[0].a->Lines().size() + pairs[1].a->Lines().size(),
            static_cast<std::size_t>(kThreads * kRecords));
  Global().SetBase(NewSystemLogger("file-xml", 0, "", 4, {}));
}

}  // namespace
}  // namespace tools::logging
