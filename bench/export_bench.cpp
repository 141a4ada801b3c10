// Throughput of the XML export: rows of 10 columns (mixed strings and numbers)
// handed over through the 10-row queue by a producer thread, as the export
// handlers do, and written into a temporary file, either as a plain document or
// as one page of a zip archive. Reports rows per second and MB/s of XML.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/export-tools/exporter.hpp"

namespace {

namespace et = internal::export_tools;
namespace puc = internal::plugin_use_case;

constexpr int kRowsPerExport = 20000;

class NullLogger final : public tools::ContextLogger {
 public:
  void LogWithCtx(const tools::Context&, tools::Level, std::string) override {}
  bool Enabled(tools::Level) const override { return false; }
};

std::vector<puc::ColumnInfo> Columns() {
  std::vector<puc::ColumnInfo> cols;
  for (int i = 0; i < 10; ++i)
    cols.push_back({"column_" + std::to_string(i), i % 2 ? "double" : "string"});
  return cols;
}

puc::Row SampleRow(int i) {
  puc::Row row;
  row.emplace_back("customer " + std::to_string(i));
  row.emplace_back(i * 1.25);
  row.emplace_back("Tom & Jerry <cartoon>");
  row.emplace_back(static_cast<double>(i));
  row.emplace_back("Москва, ул. Ленина, д. 1");
  row.emplace_back(0.1 + i);
  row.emplace_back("");
  row.emplace_back(-972340869415089664.0);
  row.emplace_back("a somewhat longer text value that needs no escaping at all");
  row.emplace_back(1.5e-7);
  return row;
}

// A queue filled by a producer thread that copies prepared rows, as the body
// decoder would hand them over.
struct Producer {
  explicit Producer(const std::vector<puc::Row>& rows)
      : queue(std::make_shared<puc::RowsQueue>(10)) {
    thread = std::thread([q = queue, &rows] {
      for (int i = 0; i < kRowsPerExport; ++i)
        q->Send(tools::Context::Background(), rows[i % rows.size()]);
      q->Close();
    });
  }
  ~Producer() { thread.join(); }
  std::shared_ptr<puc::RowsQueue> queue;
  std::thread thread;
};

struct Fixture {
  NullLogger log;
  et::TmpFiles tmp{"", log};
  et::ZipArchivesManager archives{tmp};
  et::Exporter exporter{tmp, archives, log};
  std::vector<puc::Row> rows;
  Fixture() {
    for (int i = 0; i < 100; ++i) rows.push_back(SampleRow(i));
  }
};

void Report(benchmark::State& state, std::int64_t xml_bytes) {
  const double rows = static_cast<double>(state.iterations()) * kRowsPerExport;
  state.counters["rows"] = benchmark::Counter(rows, benchmark::Counter::kIsRate);
  state.counters["MB"] = benchmark::Counter(
      static_cast<double>(xml_bytes) * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_ExportToFile(benchmark::State& state) {
  Fixture f;
  const auto ctx = tools::Context::Background();
  std::int64_t xml_bytes = 0;
  for (auto _ : state) {
    Producer p(f.rows);
    auto file = f.exporter.Export(ctx, puc::ExportParams{Columns(), p.queue});
    if (!file) {
      state.SkipWithError(file.error().What().c_str());
      break;
    }
    xml_bytes = dynamic_cast<et::TmpFile&>(**file).Seek(0, SEEK_END).value_or(0);
    (*file)->Close();
  }
  Report(state, xml_bytes);
}
BENCHMARK(BM_ExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportArchivePage(benchmark::State& state) {
  Fixture f;
  const auto ctx = tools::Context::Background();
  std::int64_t xml_bytes = 0;
  {
    // The page's XML is the plain document.
    Producer p(f.rows);
    auto file = f.exporter.Export(ctx, puc::ExportParams{Columns(), p.queue});
    if (file) xml_bytes = dynamic_cast<et::TmpFile&>(**file).Seek(0, SEEK_END).value_or(0);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto id = f.exporter.CreateArchive(ctx);
    state.ResumeTiming();
    if (!id) {
      state.SkipWithError(id.error().What().c_str());
      break;
    }
    Producer p(f.rows);
    if (tools::Error err = f.exporter.ExportToArchive(ctx, puc::ArchiveParams{*id, "page"},
                                                      puc::ExportParams{Columns(), p.queue})) {
      state.SkipWithError(err.What().c_str());
      break;
    }
    auto file = f.exporter.DownloadArchive(ctx, *id);  // finishes the entry and the archive
    if (file) (*file)->Close();
  }
  Report(state, xml_bytes);
}
BENCHMARK(BM_ExportArchivePage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
