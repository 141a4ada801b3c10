// Throughput of the export path, stage by stage, on a request body of rows of
// 10 mixed columns (the shape scripts/gen-bench-data.py writes for the
// end-to-end figures), 100 MB unless FILEXML_BENCH_BODY_MB says otherwise:
//   BM_DecodeRows          the body decoder alone (body bytes -> row batches),
//                          read whole, or as the service reads a socket (pieces
//                          of at most 16 KiB, rows limited to the columns)
//   BM_WriteRows           the XML writer alone (row batches -> discarded bytes)
//   BM_WriteTmpFile        the document's bytes alone into a temporary file
//   BM_SendFile/copy       the written document to a loopback socket, read and
//   BM_SendFile/sendfile   written in 256 KiB pieces, or handed to sendfile
//   BM_Deflate/isal:0      the document's bytes alone through raw Deflate at
//   BM_Deflate/isal:1      zlib's level 1, or ISA-L's level 1 (the archives')
//   BM_WriteRowsDeflate    the XML writer into an archive entry (Deflate, file)
//   BM_ExportToFile        decoder thread + writer into a temporary file, as the
//                          export runs them
//   BM_ExportArchivePage   the same into an archive page
// "MB/s" counts request-body bytes, so the stages compare directly; "xml MB/s"
// counts the document written. The sending stage has a reader thread on the
// socket's other end that drains it, as a client on the same machine would.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "internal/export-tools/export_body.hpp"
#include "internal/export-tools/exporter.hpp"
#include "internal/export-tools/row_decoder.hpp"
#include "internal/export-tools/xml_export.hpp"
#include "internal/export-tools/zip_writer.hpp"

namespace {

namespace et = internal::export_tools;
namespace puc = internal::plugin_use_case;

std::size_t BodyBytes() {
  const char* mb = std::getenv("FILEXML_BENCH_BODY_MB");
  return static_cast<std::size_t>(mb != nullptr ? std::atol(mb) : 100) * 1'000'000;
}

class NullLogger final : public tools::ContextLogger {
 public:
  void LogWithCtx(const tools::Context&, tools::Level, std::string) override {}
  bool Enabled(tools::Level) const override { return false; }
};

class MemReader final : public tools::Reader {
 public:
  explicit MemReader(const std::string& s, std::size_t most = SIZE_MAX) : s_(s), most_(most) {}
  tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min({n, most_, s_.size() - pos_});
    s_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  const std::string& s_;
  std::size_t most_;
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
    for (long n = 0; b.size() < BodyBytes(); ++n) {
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
    MemReader r(Body(), state.range(0) ? static_cast<std::size_t>(state.range(0)) : SIZE_MAX);
    et::RowDecoder d(r);
    Columns(d);
    if (state.range(1)) d.LimitRowValues(10);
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
BENCHMARK(BM_DecodeRows)->ArgNames({"most", "limit"})->Args({0, 0})->Args({16384, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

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

const Decoded& DecodedBody() {
  static const Decoded decoded;
  return decoded;
}

void BM_WriteRows(benchmark::State& state) {
  const Decoded& decoded = DecodedBody();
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

// The whole document, written once.
const std::string& Document() {
  static const std::string doc = [] {
    const Decoded& decoded = DecodedBody();
    struct Collect final : et::Writer {
      std::string out;
      tools::Error Write(std::string_view d) override {
        out.append(d);
        return {};
      }
    } w;
    auto q = decoded.Queue();
    (void)et::exportTo(tools::Context::Background(), w, decoded.columns, q.get());
    return std::move(w.out);
  }();
  return doc;
}

void BM_WriteTmpFile(benchmark::State& state) {
  const std::string& doc = Document();
  NullLogger log;
  et::TmpFiles tmp("", log, ::tools::RealTimeSource());
  for (auto _ : state) {
    auto file = tmp.CreateTmpFile(tools::Context::Background());
    if (!file) {
      state.SkipWithError(file.error().What().c_str());
      break;
    }
    for (std::size_t at = 0; at < doc.size(); at += et::kExportWriteBuffer)
      (void)(*file)->Write(std::string_view(doc).substr(at, et::kExportWriteBuffer));
    (void)(*file)->Close();
  }
  Report(state, doc.size());
}
BENCHMARK(BM_WriteTmpFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// A loopback TCP connection whose far end a thread drains into a 128 KiB
// buffer until it closes.
struct Drained {
  int out = -1;
  std::thread drain;
  Drained() {
    const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(lst, 1);
    (void)::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    out = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int in = ::accept(lst, nullptr, nullptr);
    ::close(lst);
    drain = std::thread([in] {
      std::unique_ptr<char[]> buf(new char[128 << 10]);
      while (::read(in, buf.get(), 128 << 10) > 0) {
      }
      ::close(in);
    });
  }
  ~Drained() {
    ::close(out);
    drain.join();
  }
};

void BM_SendFile(benchmark::State& state) {
  const std::string& doc = Document();
  NullLogger log;
  et::TmpFiles tmp("", log, ::tools::RealTimeSource());
  auto file = tmp.CreateTmpFile(tools::Context::Background());
  (void)(*file)->Write(doc);
  const int fd = ::open((*file)->Name().c_str(), O_RDONLY);
  const bool use_sendfile = state.range(0) == 1;
  std::string buf(256 << 10, '\0');
  for (auto _ : state) {
    Drained sock;
    (void)::lseek(fd, 0, SEEK_SET);
    for (std::size_t left = doc.size(); left > 0;) {
      ssize_t n;
      if (use_sendfile) {
        n = ::sendfile(sock.out, fd, nullptr, left);
      } else {
        n = ::read(fd, buf.data(), buf.size());
        for (ssize_t put = 0; n > 0 && put < n;) {
          const ssize_t w = ::write(sock.out, buf.data() + put, static_cast<std::size_t>(n - put));
          if (w <= 0) {
            n = -1;
            break;
          }
          put += w;
        }
      }
      if (n <= 0) {
        state.SkipWithError("send failed");
        break;
      }
      left -= static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  (void)(*file)->Close();
  Report(state, doc.size());
}
BENCHMARK(BM_SendFile)->Arg(0)->Arg(1)->ArgName("sendfile")->Unit(benchmark::kMillisecond)->UseRealTime();

// Counts what the compressor hands on, and drops it.
class CountingWriter final : public et::Writer {
 public:
  tools::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

void BM_Deflate(benchmark::State& state) {
  const std::string& doc = Document();
  CountingWriter out;
  std::unique_ptr<et::EntryCompressor> c =
      state.range(0) ? et::NewIsalDeflateCompressor(out) : std::move(*et::NewDeflateCompressor(out));
  for (auto _ : state) {
    out.bytes = 0;
    for (std::size_t at = 0; at < doc.size(); at += et::kExportWriteBuffer)
      (void)c->Write(std::string_view(doc).substr(at, et::kExportWriteBuffer));
    (void)c->Finish();
  }
  Report(state, doc.size());
  state.counters["ratio"] = static_cast<double>(out.bytes) / static_cast<double>(doc.size());
}
BENCHMARK(BM_Deflate)->ArgName("isal")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Fixture {
  NullLogger log;
  et::TmpFiles tmp{"", log, ::tools::RealTimeSource()};
  et::ZipArchivesManager archives{tmp, log, ::tools::RealTimeSource()};
  et::Exporter exporter{tmp, archives, log};
};

// The exporter behind the interface the export handlers call, as the use case puts it.
struct AsInterface final : puc::ExporterInterface {
  explicit AsInterface(et::Exporter& e) : e(e) {}
  tools::Result<std::string> CreateArchive(const tools::Context& ctx) override { return e.CreateArchive(ctx); }
  tools::Result<std::unique_ptr<tools::ReadCloser>> DownloadArchive(const tools::Context& ctx,
                                                                    const std::string& id) override {
    return e.DownloadArchive(ctx, id);
  }
  tools::Result<std::unique_ptr<tools::ReadCloser>> Export(const tools::Context& ctx,
                                                           const puc::ExportParams& params) override {
    return e.Export(ctx, params);
  }
  tools::Error ExportToArchive(const tools::Context& ctx, const puc::ArchiveParams& archive,
                               const puc::ExportParams& params) override {
    return e.ExportToArchive(ctx, archive, params);
  }
  et::Exporter& e;
};

void BM_WriteRowsDeflate(benchmark::State& state) {
  const Decoded& decoded = DecodedBody();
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

// The request body read and written as the export handlers do (ExportBody):
// 16 KiB reads of the body, as a socket gives them.
void BM_ExportToFile(benchmark::State& state) {
  Body();
  Fixture f;
  const auto ctx = tools::Context::Background();
  std::size_t xml = 0;
  for (auto _ : state) {
    MemReader body(Body(), 16384);
    AsInterface exporter(f.exporter);
    auto file = et::ExportBody(ctx, body, exporter);
    if (!file) {
      state.SkipWithError(file.error().What().c_str());
      break;
    }
    xml = static_cast<std::size_t>(dynamic_cast<et::TmpFile&>(**file).Seek(0, SEEK_END).value_or(0));
    (void)(*file)->Close();
  }
  Report(state, xml);
}
BENCHMARK(BM_ExportToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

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
    MemReader body(Body(), 16384);
    AsInterface exporter(f.exporter);
    if (tools::Error err = et::ExportBodyToArchive(ctx, body, exporter, puc::ArchiveParams{*id, "page"})) {
      state.SkipWithError(err.What().c_str());
      break;
    }
    auto file = f.exporter.DownloadArchive(ctx, *id);  // writes the central directory
    if (file) (void)(*file)->Close();
  }
  Report(state, 0);
}
BENCHMARK(BM_ExportArchivePage)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
