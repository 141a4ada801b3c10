// Cost of one context-aware record through the global system logger: a format with
// two arguments, a context with a span, the line formatted and written to a log file
// and to standard output redirected to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/tracing/trace.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = tools::logging;

// Set up once for the whole program, before any benchmark thread reads it:
// threads other than the first run their set-up code at the same time as it.
fs::path g_dir;
int g_null_fd = -1;

void SetUpOnce();
void TearDownAtExit();
void SetUp() {
  static const bool done = (SetUpOnce(), true);
  (void)done;
}

void SetUpOnce() {
  char tmpl[] = "/tmp/logger_bench_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  g_null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Registered after the global logger exists, so that it runs before the
  // logger's destructor (exit handlers and static destructors run in reverse).
  (void)logging::Global();
  std::atexit(TearDownAtExit);
}

// The service's outputs: the rotating log file and a standard output that goes
// nowhere. Thread 0 only, before the timed loop (which all threads enter together).
void UseFileOutputs() {
  logging::Global().SetBase(logging::NewSystemLogger(
      "file-xml", 0, "2.7.1", 4,
      {logging::NewWriterOutput(logging::NewLogFileWriter((g_dir / "file-xml.log").string())),
       logging::NewWriterOutput(std::make_shared<logging::FdWriter>(g_null_fd))}));
}

void TearDownAtExit() {
  // Dropping the outputs closes the log file.
  logging::Global().SetBase(logging::NewSystemLogger("file-xml", 0, "2.7.1", 4, {}));
  ::close(g_null_fd);
  fs::remove_all(g_dir);
}

tools::Context CtxWithSpan() {
  tools::trace::SpanContext sc;
  sc.trace_id = tools::trace::TraceId::Random();
  sc.span_id = tools::trace::SpanId::Random();
  sc.flags = 1;
  return tools::Context::Background().WithSpan(std::make_shared<tools::trace::Span>(
      "GET /api/v1/load-data", tools::trace::SpanKind::kServer, sc, tools::trace::SpanId{}, true));
}

void BM_InfofWithCtx(benchmark::State& state) {
  SetUp();
  if (state.thread_index() == 0) UseFileOutputs();
  const tools::Context ctx = CtxWithSpan();
  logging::SystemLogger& logger = logging::Global();
  for (auto _ : state) logger.InfofWithCtx(ctx, "request %s answered in %d ms", "load-data", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfofWithCtx)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The floor set by the system: the two write(2) calls of one record (a line of the
// same length to the file and to /dev/null), without the logger.
void BM_TwoWritesOnly(benchmark::State& state) {
  SetUp();
  const std::string line(230, 'x');
  const int file =
      ::open((g_dir / "raw.log").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(file, line.data(), line.size()));
    benchmark::DoNotOptimize(::write(g_null_fd, line.data(), line.size()));
  }
  ::close(file);
}
BENCHMARK(BM_TwoWritesOnly)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Takes lines and drops them: the logger's own cost, without the system calls.
class NoWriter final : public logging::Writer {
 public:
  tools::Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

// The same record formatted for two outputs that make no system call.
void BM_InfofWithCtxNoSyscalls(benchmark::State& state) {
  if (state.thread_index() == 0) {
    logging::Global().SetBase(
        logging::NewSystemLogger("file-xml", 0, "2.7.1", 4,
                                 {logging::NewWriterOutput(std::make_shared<NoWriter>()),
                                  logging::NewWriterOutput(std::make_shared<NoWriter>())}));
  }
  const tools::Context ctx = CtxWithSpan();
  logging::SystemLogger& logger = logging::Global();
  for (auto _ : state) logger.InfofWithCtx(ctx, "request %s answered in %d ms", "load-data", 42);
  if (state.thread_index() == 0)
    logging::Global().SetBase(logging::NewSystemLogger("file-xml", 0, "2.7.1", 4, {}));
}
BENCHMARK(BM_InfofWithCtxNoSyscalls)->Threads(1)->Threads(2)->UseRealTime();

// The same record when its level is filtered out: the cost every disabled call pays.
void BM_DisabledDebugfWithCtx(benchmark::State& state) {
  SetUp();
  const tools::Context ctx = CtxWithSpan();
  logging::SystemLogger& logger = logging::Global();
  for (auto _ : state) logger.DebugfWithCtx(ctx, "request %s answered in %d ms", "load-data", 42);
}
BENCHMARK(BM_DisabledDebugfWithCtx)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
