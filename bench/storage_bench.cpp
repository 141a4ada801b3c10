// Downloading a 200 MB file from a local storage service through
// GetFromStorage (discovery look-up once, then the body streamed through the
// outbound client), compared with the curl command line fetching the same URL
// into /dev/null. Bytes processed are body bytes. After the run the process's
// peak resident set size is printed: the download must not be held in memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tools/remote/discovery-client/client.hpp"
#include "tools/remote/storage-client/client.hpp"
#include "tools/web/router.hpp"
#include "tools/web/server.hpp"

namespace {

namespace remote = tools::remote;

// 200 << 20 is 209,715,200 bytes, a whole multiple of kChunk. The storage route writes full
// chunks, so a size that is not a multiple would send more than Content-Length announces.
constexpr std::int64_t kFileBytes = 200LL << 20;
constexpr std::size_t kChunk = 1 << 20;

// Discovery and storage on one local server.
struct Platform {
  // The handlers capture `this`, so the object must stay where it was built. Routes are registered
  // before the serving thread starts.
  Platform() : chunk(kChunk, 'x') {
    // Answers with this same server's address, which leads the client back to the storage route
    // below. URL() runs per request, when the port is already bound.
    router.GET("/api/v1/discovery/:name", {[this](tools::web::Ctx& c) {
                 c.JSON(200, R"({"name":"file-storage","back_url":")" + URL() + "\"}");
               }});
    router.GET("/api/module/v1/storage/*path", {[this](tools::web::Ctx& c) {
                 auto& w = c.Writer();
                 w.Header().Set("Content-Type", "application/octet-stream");
                 w.Header().Set("Content-Length", std::to_string(kFileBytes));
                 // 200 writes of the one shared chunk, so the server side does not build the file
                 // in memory either. A failed write ends the handler early.
                 for (std::int64_t sent = 0; sent < kFileBytes; sent += kChunk)
                   if (!w.Write(chunk)) return;
               }});
    tools::web::ServerOptions opts;
    server = std::make_unique<tools::web::Server>(
        opts, [this](tools::web::Request& r, tools::web::ResponseWriter& w, const tools::Context& ctx) {
          router.ServeHTTP(r, w, ctx);
        });
    // ListenAndServe holds its thread until shutdown, so it gets its own. The wait that follows
    // matters because URL() reads the bound port.
    serve = std::thread([this] { (void)server->ListenAndServe(tools::Context::Background()); });
    server->WaitListening(tools::Context::Background());
  }
  // Shutdown has to come before join, since it is what lets ListenAndServe return. Destroying a
  // thread that is still joinable would end the process.
  ~Platform() {
    (void)server->Shutdown(tools::Context::Background());
    serve.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server->BoundPort()); }

  std::string chunk;
  tools::web::Router router;
  std::unique_ptr<tools::web::Server> server;
  std::thread serve;
};

Platform& ThePlatform() {
  static Platform p;
  return p;
}

void BM_GetFromStorage(benchmark::State& state) {
  auto http = remote::NewHTTPClientService();
  auto discovery = remote::discovery_client::NewClient(
      http, remote::discovery_client::Config{"", "", "bench", "", "", ThePlatform().URL(), ""});
  auto storage = remote::storage_client::NewClient(http, discovery, "bench");
  // One 64 KiB buffer is overwritten by each read: bytes are counted and dropped, so the benchmark
  // itself adds nothing that grows with the file.
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    auto file = storage->GetFromStorage(tools::Context::Background(), "big.bin", false);
    if (!file) {
      state.SkipWithError(file.error().What().c_str());
      return;
    }
    std::int64_t total = 0;
    for (;;) {
      auto n = file->body->Read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError(n.error().What().c_str());
        return;
      }
      // A read of zero bytes marks the end of the body.
      if (*n == 0) break;
      total += static_cast<std::int64_t>(*n);
    }
    (void)file->body->Close();
    // Throughput is computed from kFileBytes per iteration, so a body of another length would give
    // a false figure.
    if (total != kFileBytes) {
      state.SkipWithError("short body");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_GetFromStorage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The reference: the curl command line on the same URL.
void BM_CurlCommandLine(benchmark::State& state) {
  // With -f curl exits non-zero on an HTTP error status, which the check below relies on. The
  // command goes straight to the storage route without discovery, and its time includes starting a
  // shell and curl.
  const std::string cmd = "curl -s -f -o /dev/null '" + ThePlatform().URL() + "/api/module/v1/storage/big.bin'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("curl failed (is it installed?)");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_CurlCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in KiB, so dividing by 1024 gives MiB. The figure includes the local
  // server, which runs in this process, but not the curl child processes.
  std::printf("peak RSS of this process: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
