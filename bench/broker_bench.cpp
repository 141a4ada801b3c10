// Broker figures, against the RabbitMQ node named by FILEXML_TEST_BROKER
// ("127.0.0.1:PORT"; scripts/bench.sh starts a private one):
//   - one InfofWithCtx record with and without the broker hook (file and
//     /dev/null outputs as in logger_bench), one and two threads;
//   - the whole process's CPU per record, hook off and on (all shipped);
//   - records per second through the shipper (memory queue, spool, confirms)
//     and messages per second through one Publisher (confirms collected as
//     they come), next to a tight loop of plain unconfirmed
//     amqp_basic_publish of the same messages on a bare librabbitmq
//     connection (the peer), all into a queue bounded by x-max-length;
//   - time from the broker coming back to the first record confirmed after an
//     outage (printed by the recovery benchmark as a counter).
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tools/logging/hooks/rabbitmq_hook.hpp"
#include "tools/logging/system-logger/system_logger.hpp"
#include "tools/rabbitmq/publisher.hpp"
#include "tools/tracing/trace.hpp"

namespace {

namespace fs = std::filesystem;
namespace logging = tools::logging;
namespace rmq = tools::rabbitmq;
using namespace std::chrono_literals;

std::string Broker() {
  const char* a = std::getenv("FILEXML_TEST_BROKER");
  if (!a || !*a) {
    std::fprintf(stderr, "FILEXML_TEST_BROKER is not set (scripts/bench.sh starts a broker node)\n");
    std::exit(2);
  }
  return a;
}
std::string URL() { return "amqp://guest:guest@" + Broker() + "/"; }

// A log line of the service's usual length.
const std::string kLine = std::string(250, 'x') + "\n";

struct Shared {
  fs::path dir;
  int null_fd = -1;
  std::shared_ptr<rmq::Connection> conn;
};

Shared& S() {
  static Shared s = [] {
    Shared s;
    char tmpl[] = "/tmp/broker_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    s.dir = tmpl;
    s.null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto first = rmq::amqp::Connection::Dial(tools::Context(), URL());
    if (!first) {
      std::fprintf(stderr, "broker: %s\n", first.error().What().c_str());
      std::exit(2);
    }
    s.conn = rmq::Connection::NewConnection(
        *first, [](const tools::Context& ctx) { return rmq::amqp::Connection::Dial(ctx, URL()); },
        {rmq::ConnectionWithLogger({rmq::NopLogger(), nullptr})});
    // The collector's queue: bounded, so the broker keeps up by dropping the oldest.
    auto ch = (*first)->OpenChannel();
    (void)(*ch)->ExchangeDeclare({"logstash", "topic"});
    (void)(*ch)->QueueDeclare({"bench.logs", false, false, false, false, {{"x-max-length", std::int64_t{10000}}}});
    (void)(*ch)->QueueBind("bench.logs", "logstash.#", "logstash", {});
    return s;
  }();
  return s;
}

tools::Context CtxWithSpan() {
  tools::trace::SpanContext sc;
  sc.trace_id = tools::trace::TraceId::Random();
  sc.span_id = tools::trace::SpanId::Random();
  sc.flags = 1;
  return tools::Context::Background().WithSpan(std::make_shared<tools::trace::Span>(
      "GET /api/v1/info", tools::trace::SpanKind::kServer, sc, tools::trace::SpanId{}, true));
}

std::vector<std::shared_ptr<logging::Output>> FileOutputs() {
  return {logging::NewWriterOutput(logging::NewLogFileWriter((S().dir / "file-xml.log").string())),
          logging::NewWriterOutput(std::make_shared<logging::FdWriter>(S().null_fd))};
}

// Records are paced (one per 100 us per thread, well within what the broker
// takes), so the figure is what one call costs its caller, not how fast the
// broker drains a flood. The counter median_ns is the median of every call.
void BM_Record(benchmark::State& state) {
  const bool hook = state.range(0) != 0;
  if (state.thread_index() == 0) {
    S();
    if (hook) {
      logging::InitializeSystemLogger((S().dir / "file-xml.log").string(), "file-xml", 4, S().conn, 1,
                                      S().dir / "file-xml.spool");
      auto outputs = logging::Global().Base()->GetLogger()->Outputs();
      outputs[1] = logging::NewWriterOutput(std::make_shared<logging::FdWriter>(S().null_fd));
      logging::Global().Base()->GetLogger()->SetOutputs(outputs);
    } else {
      logging::Global().SetBase(logging::NewSystemLogger("file-xml", 1, "2.7.1", 4, FileOutputs()));
    }
  }
  const tools::Context ctx = CtxWithSpan();
  logging::SystemLogger& logger = logging::Global();
  std::vector<double> took;
  took.reserve(200000);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (std::chrono::steady_clock::now() < next) {
    }
    const auto start = std::chrono::steady_clock::now();
    logger.InfofWithCtx(ctx, "request %s answered in %d ms", "info", 42);
    const auto end = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    state.SetIterationTime(ns / 1e9);
    took.push_back(ns);
    next = start + 100us;
  }
  std::nth_element(took.begin(), took.begin() + static_cast<long>(took.size() / 2), took.end());
  state.counters["median_ns"] =
      benchmark::Counter(took.empty() ? 0 : took[took.size() / 2], benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0 && hook) logging::StopBrokerShipping();
}
BENCHMARK(BM_Record)->ArgName("hook")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseManualTime()->MinTime(2.0);

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The whole process's CPU per record (the logging thread, the shipper, the
// connection's reader), hook off against hook on, at 20,000 records a second;
// with the hook the clock stops once every record is confirmed. The counter
// cpu_us_per_record is the figure; the difference of the two rows is what
// shipping costs per record.
void BM_RecordCpu(benchmark::State& state) {
  const bool hook = state.range(0) != 0;
  if (hook) {
    logging::InitializeSystemLogger((S().dir / "cpu.log").string(), "file-xml", 4, S().conn, 1,
                                    S().dir / "cpu.spool");
    auto outputs = logging::Global().Base()->GetLogger()->Outputs();
    outputs[1] = logging::NewWriterOutput(std::make_shared<logging::FdWriter>(S().null_fd));
    logging::Global().Base()->GetLogger()->SetOutputs(outputs);
  } else {
    logging::Global().SetBase(logging::NewSystemLogger("file-xml", 1, "2.7.1", 4, FileOutputs()));
  }
  auto& stats = logging::hooks::ShippingStats::Global();
  const std::uint64_t shipped_before = stats.shipped.load();
  const tools::Context ctx = CtxWithSpan();
  logging::SystemLogger& logger = logging::Global();
  const double cpu_before = ProcessCpuSeconds();
  auto next = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // Paced by sleeping, 20 records a millisecond: a spinning wait would be
    // counted as the records' CPU.
    if (n % 20 == 0) std::this_thread::sleep_until(next += 1ms);
    logger.InfofWithCtx(ctx, "incoming request | StatusCode=%d | Method=%s | Path=%s", 200, "GET", "/api/v1/info");
    ++n;
  }
  if (hook) {
    while (stats.shipped.load() - shipped_before < n) std::this_thread::sleep_for(5ms);
  }
  state.counters["cpu_us_per_record"] = (ProcessCpuSeconds() - cpu_before) * 1e6 / static_cast<double>(n);
  if (hook) logging::StopBrokerShipping();
}
BENCHMARK(BM_RecordCpu)->ArgName("hook")->Arg(0)->Arg(1)->Iterations(100000)->UseRealTime();

// Shipping throughput: records handed to the shipper as fast as one thread
// can, timed until the broker confirmed the last one (spool, read-back,
// confirms and all). The peer is BM_PlainPublish below.
void BM_Shipper(benchmark::State& state) {
  auto pub = rmq::Publisher::NewPublisher(S().conn, {"logstash", "topic"},
                                          {rmq::PublisherWithRetries(), rmq::PublisherWithLogger({})});
  if (!pub) {
    state.SkipWithError(pub.error().What().c_str());
    return;
  }
  fs::remove_all(S().dir / "bench.spool");
  auto spool = logging::hooks::Spool::Open(S().dir / "bench.spool");
  if (!spool) {
    state.SkipWithError(spool.error().What().c_str());
    return;
  }
  logging::hooks::ShippingStats stats;
  logging::hooks::Shipper::Options opts;
  opts.stats = &stats;
  logging::hooks::Shipper shipper(
      std::move(*spool), std::make_shared<logging::hooks::PublisherSink>(*pub, "logstash.file-xml.system"), opts);
  constexpr std::uint64_t kRecords = 300000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRecords; ++i) shipper.Enqueue(kLine);
    while (stats.shipped.load() < kRecords) std::this_thread::sleep_for(5ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kRecords));
  shipper.Stop();
  (void)(*pub)->Close();  // done; the broker drops the channel anyway
}
BENCHMARK(BM_Shipper)->UseManualTime()->Iterations(1);

// Our publisher: confirm mode, window of unconfirmed messages, confirms read
// by the connection's own thread as they arrive.
void BM_Publisher(benchmark::State& state) {
  auto pub = rmq::Publisher::NewPublisher(S().conn, {"logstash", "topic"},
                                          {rmq::PublisherWithRetries(), rmq::PublisherWithLogger({})});
  if (!pub) {
    state.SkipWithError(pub.error().What().c_str());
    return;
  }
  const tools::Context ctx;
  for (auto _ : state) {
    rmq::Message m;
    m.Body = kLine;
    if ((*pub)->Publish(ctx, "logstash.file-xml.system", false, false, std::move(m))) std::abort();
  }
  (void)(*pub)->WaitConfirmed(ctx);  // everything counted was taken by the broker
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Publisher)->UseRealTime()->MinTime(2.0);

// The peer: plain unconfirmed amqp_basic_publish in a tight loop.
void BM_PlainPublish(benchmark::State& state) {
  auto uri = rmq::amqp::ParseURI(URL());
  amqp_connection_state_t c = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(c);
  if (amqp_socket_open(sock, uri->Host.c_str(), uri->Port) != AMQP_STATUS_OK) std::abort();
  amqp_rpc_reply_t r = amqp_login(c, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest");
  if (r.reply_type != AMQP_RESPONSE_NORMAL) std::abort();
  amqp_channel_open(c, 1);
  const amqp_bytes_t body{kLine.size(), const_cast<char*>(kLine.data())};
  constexpr std::uint64_t kRecords = 300000;  // as many as BM_Shipper ships
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      if (amqp_basic_publish(c, 1, amqp_cstring_bytes("logstash"), amqp_cstring_bytes("logstash.file-xml.system"), 0,
                             0, nullptr, body) != AMQP_STATUS_OK)
        std::abort();
    }
    // A round trip, timed too: the broker has read everything sent before it
    // answers, as it has confirmed everything the shipper counts.
    amqp_channel_close(c, 1, AMQP_REPLY_SUCCESS);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kRecords));
  amqp_connection_close(c, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(c);
}
BENCHMARK(BM_PlainPublish)->UseManualTime()->Iterations(1);

// Broker stopped, one publish waiting; the broker started again: the time from
// the node accepting connections to the record confirmed.
void BM_RecoveryAfterOutage(benchmark::State& state) {
  const std::string ctl = std::string(FILEXML_SOURCE_DIR) + "/scripts/rabbitmq-node.sh ctl " + Broker() + " ";
  auto pub = rmq::Publisher::NewPublisher(S().conn, {"logstash", "topic"},
                                          {rmq::PublisherWithRetries(), rmq::PublisherWithLogger({})});
  if (!pub) {
    state.SkipWithError(pub.error().What().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    if (std::system((ctl + "stop_app >/dev/null").c_str()) != 0) std::abort();
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point confirmed;
    std::thread waiter([&] {
      rmq::Message m;
      m.Body = kLine;
      if ((*pub)->Publish(tools::Context(), "logstash.file-xml.system", false, false, std::move(m))) std::abort();
      (void)(*pub)->WaitConfirmed(tools::Context());
      confirmed = std::chrono::steady_clock::now();
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    if (std::system((ctl + "start_app >/dev/null").c_str()) != 0) std::abort();
    const auto back = std::chrono::steady_clock::now();  // start_app returns once the node serves
    waiter.join();
    total += std::chrono::duration<double>(confirmed - back).count();
  }
  state.counters["s_to_first_record"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RecoveryAfterOutage)->ArgName("outage_s")->Arg(5)->Arg(30)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
