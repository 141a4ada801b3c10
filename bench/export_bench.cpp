// Throughput of the export path without sockets, stage by stage, on a request
// body of 20 MB of rows of 10 mixed columns (the shape scripts/gen-bench-data.py
// writes for the end-to-end figures):
//   BM_DecodeRows          the body decoder alone (body bytes -> row batches)
//   BM_WriteRows           the XML writer alone (row batches -> discarded bytes)
//   BM_WriteRowsDeflate    the XML writer into an archive entry (Deflate, file)
//   BM_ExportToFile        decoder thread + writer into a temporary file, as the
//                          export handler runs them
//   BM_ExportArchivePage   the same into an archive page
// "MB/s" counts request-body bytes, so the stages compare directly; "xml MB/s"
// counts the document written.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "internal/export-tools/exporter.hpp"
#include "internal/export-tools/row_decoder.hpp"
#include "internal/export-tools/xml_export.hpp"
#include "internal/export-tools/zip_writer.hpp"

namespace {

namespace et = internal::export_tools;
namespace puc = internal::plugin_use_case;

constexpr std::size_t kBodyBytes = 20'000'000;

class NullLogger final : public tools::ContextLogger {
 public:
  void LogWithCtx(const tools::Context&, tools::Level, std::string) override {}
  bool Enabled(tools::Level) const override { return false; }
};

class MemReader final : public tools::Reader {
 public:
  explicit MemReader(const std::string& s) : s_(s) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    s_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  std::size_t pos_ = 0;
};

class NullWriter final : public et::Writer {
 public:
  tools::Error Write(std::string_view d) override {
    bytes += d.size();
    return {};
  }
  std::size_t bytes = 0;
};

// The column list, then rows like [7,"name 7",3.5,"text",true,"a<b",7,"x y z",null,"end"].
const std::string& Body() {
  static const std::string body = [] {
    std::string b = "[";
    for (int i = 0; i < 10; ++i)
      b += std::string(i ? "," : "") + "{\"name\":\"c" + std::to_string(i) + "\",\"column_type\":\"" +
           (i % 2 ? "string" : "int") + "\"}";
    b += "]\n";
    for (long n = 0; b.size() < kBodyBytes; ++n) {
      const std::string s = std::to_string(n);
      b += "[" + s + ",\"name " + s + "\"," + std::to_string(n / 2) + (n % 2 ? ".5" : ".0") +
           ",\"text\",true,\"a<b\"," + std::to_string(n % 97) + ",\"x y z\",null,\"end\"]\n";
    }
    return b;
  }();
  return body;
}

std::vector<puc::ColumnInfo> Columns(et::RowDecoder& d) {
  auto v = d.NextValue();
  std::vector<puc::ColumnInfo> cols;
  for (const auto& c : v->as_array())
    cols.push_back({std::string(c.at("name").as_string()), std::string(c.at("column_type").as_string())});
  return cols;
}

void Report(benchmark::State& state, std::size_t xml_bytes) {
  const double it = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(Body().size()) * it / 1e6, benchmark::Counter::kIsRate);
  if (xml_bytes)
    state.counters["xml MB/s"] = benchmark::Counter(static_cast<double>(xml_bytes) * it / 1e6, benchmark::Counter::kIsRate);
}

void BM_DecodeRows(benchmark::State& state) {
  Body();  // made once, outside the timing
  std::size_t rows = 0;
  for (auto _ : state) {
    MemReader r(Body());
    et::RowDecoder d(r);
    Columns(d);
    puc::RowBatch batch;
    for (;;) {
      batch.Clear();
      auto n = d.NextRows(batch);
      if (!n || *n == 0) break;
      rows += *n;
    }
  }
  Report(state, 0);
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeRows)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole body decoded once, handed to the writer from a full queue.
struct Decoded {
  std::vector<puc::ColumnInfo> columns;
  std::vector<puc::RowBatch> batches;
  Decoded() {
    MemReader r(Body());
    et::RowDecoder d(r);
    columns = Columns(d);
    for (;;) {
      puc::RowBatch b;
      auto n = d.NextRows(b);
      if (!n || *n == 0) break;
      batches.push_back(std::move(b));
    }
  }
  std::shared_ptr<puc::RowsQueue> Queue() const {
    auto q = std::make_shared<puc::RowsQueue>(batches.size() + 1);
    for (const auto& b : batches) q->Send(tools::Context::Background(), b);
    q->Close();
    return q;
  }
};

void BM_WriteRows(benchmark::State& state) {
  static const Decoded decoded;
  std::size_t xml = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = decoded.Queue();
    state.ResumeTiming();
    NullWriter w;
    if (tools::Error err = et::exportTo(tools::Context::Background(), w, decoded.columns, q.get())) {
      state.SkipWithError(err.What().c_str());
      break;
    }
    xml = w.bytes;
  }
  Report(state, xml);
}
BENCHMARK(BM_WriteRows)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Fixture {
  NullLogger log;
  et::TmpFiles tmp{"", log};
  et::ZipArchivesManager archives{tmp, log};
  et::Exporter exporter{tmp, archives, log};
};

void BM_WriteRowsDeflate(benchmark::State& state) {
  static const Decoded decoded;
  Fixture f;
  const auto ctx = tools::Context::Background();
  std::size_t xml = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = decoded.Queue();
    auto file = f.tmp.CreateTmpFile(ctx);
    et::ZipWriter zip(**file, 0);
    state.ResumeTiming();
    auto entry = zip.Create("page");
    NullWriter counter;
    struct Tee final : et::Writer {
      et::Writer& a;
      et::Writer& b;
      Tee(et::Writer& x, et::Writer& y) : a(x), b(y) {}
      tools::Error Write(std::string_view d) override {
        (void)b.Write(d);
        return a.Write(d);
      }
    } tee(**entry, counter);
    if (tools::Error err = et::exportTo(ctx, tee, decoded.columns, q.get())) {
      state.SkipWithError(err.What().c_str());
      break;
    }
    (void)zip.Finish();
    xml = counter.bytes;
  }
  Report(state, xml);
}
BENCHMARK(BM_WriteRowsDeflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Decodes the body on a thread of its own into the queue, as the handler's row reader does.
struct Producer {
  explicit Producer(std::vector<puc::ColumnInfo>& cols) : reader(Body()), decoder(reader) {
    cols = Columns(decoder);
    thread = std::thread([this] {
      for (;;) {
        puc::RowBatch b = queue->Reuse();
        auto n = decoder.NextRows(b);
        if (!n || *n == 0) break;
        queue->Send(tools::Context::Background(), std::move(b));
      }
      queue->Close();
    });
  }
  ~Producer() { thread.join(); }
  MemReader reader;
  et::RowDecoder decoder;
  std::shared_ptr<puc::RowsQueue> queue = std::make_shared<puc::RowsQueue>();
  std::thread thread;
};

void BM_ExportToFile(benchmark::State& state) {
  Body();
  Fixture f;
  const auto ctx = tools::Context::Background();
  std::size_t xml = 0;
  for (auto _ : state) {
    std::vector<puc::ColumnInfo> cols;
    Producer p(cols);
    auto file = f.exporter.Export(ctx, puc::ExportParams{cols, p.queue});
    if (!file) {
      state.SkipWithError(file.error().What().c_str());
      break;
    }
    xml = static_cast<std::size_t>(dynamic_cast<et::TmpFile&>(**file).Seek(0, SEEK_END).value_or(0));
    (void)(*file)->Close();
  }
  Report(state, xml);
}
BENCHMARK(BM_ExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExportArchivePage(benchmark::State& state) {
  Body();
  Fixture f;
  const auto ctx = tools::Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    auto id = f.exporter.CreateArchive(ctx);
    state.ResumeTiming();
    if (!id) {
      state.SkipWithError(id.error().What().c_str());
      break;
    }
    std::vector<puc::ColumnInfo> cols;
    Producer p(cols);
    if (tools::Error err = f.exporter.ExportToArchive(ctx, puc::ArchiveParams{*id, "page"}, puc::ExportParams{cols, p.queue})) {
      state.SkipWithError(err.What().c_str());
      break;
    }
    auto file = f.exporter.DownloadArchive(ctx, *id);  // writes the central directory
    if (file) (void)(*file)->Close();
  }
  Report(state, 0);
}
BENCHMARK(BM_ExportArchivePage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
