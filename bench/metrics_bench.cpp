// Cost of the four request-metric middlewares per request, on one thread and
// on several threads hitting the same series.
#include <benchmark/benchmark.h>

#include "tools/middleware/prometheus/factory.hpp"
#include "tools/web/router.hpp"
#include "tools/web/testing.hpp"

namespace prom = tools::middleware::prometheus;

namespace {

// Two routers with the same route and handler, differing only in the four middlewares on `router`,
// so the gap between the two benchmarks is what the middlewares cost.
struct Fixture {
  Fixture()
      : factory(
            prom::NewMetricsFactory({prom::WithServiceName("file-xml"), prom::WithTraceIDExemplar(),
                                     prom::Option([](prom::options& o) {
                                       o.collectors.clear();
                                       o.makeRegistryDefault = false;
                                     })})) {
    router.Use(factory.RequestsTotal());
    router.Use(factory.RequestDuration());
    router.Use(factory.RequestSize());
    router.Use(factory.ResponseSize());
    router.GET("/api/health-check", {[](tools::web::Ctx& c) { c.String(200, "ok"); }});
    bare.GET("/api/health-check", {[](tools::web::Ctx& c) { c.String(200, "ok"); }});
  }
  // Declared before the routers, so it is destroyed after them and outlives the middlewares it
  // handed to `router`.
  prom::MetricsFactory factory;
  tools::web::Router router;
  tools::web::Router bare;
};

// The local static is built once, even when several threads make the first call together. All
// threads then share one factory and so update the same series.
Fixture& Shared() {
  static Fixture f;
  return f;
}

// Request and writer are new for each call, so threads share just the router; building them costs
// the same in both benchmarks.
void Serve(const tools::web::Router& r) {
  tools::web::TestRequest q("GET", "/api/health-check");
  tools::web::RecordingWriter w;
  r.ServeHTTP(q.req, w, tools::Context::Background());
  benchmark::DoNotOptimize(w.body);
}

}  // namespace

static void BM_RequestWithoutMetrics(benchmark::State& state) {
  for (auto _ : state) Serve(Shared().bare);
}
BENCHMARK(BM_RequestWithoutMetrics)->ThreadRange(1, 4)->UseRealTime();

static void BM_RequestWithMetrics(benchmark::State& state) {
  for (auto _ : state) Serve(Shared().router);
}
BENCHMARK(BM_RequestWithMetrics)->ThreadRange(1, 4)->UseRealTime();
BENCHMARK_MAIN();
