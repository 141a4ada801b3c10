// Log shipping without a broker: a Sink that takes and confirms everything at
// once, so the figures are the shipper's own.
//   - records shipped per second (memory queue, spool or memory, confirms),
//     with the spool on a working disk and on a full one;
//   - the latency of Enqueue (median, 99th and 99.9th percentile and worst
//     of every call; the mean is the Time column), the same two ways, and
//     with the broker gone as well (memory full: every record past the bound
//     is dropped on the spot).
// The full disk is a 1 MiB tmpfs filled up, when this process may mount one
// (root); otherwise a limit on file size (RLIMIT_FSIZE 0) makes every write
// to the spool fail the same way. Which one was used is printed on stderr.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/logging/hooks/shipper.hpp"

namespace {

namespace fs = std::filesystem;
namespace hooks = tools::logging::hooks;
using namespace std::chrono_literals;

// A log line of the service's usual length.
const std::string kLine = std::string(250, 'x') + "\n";

// The broker stand-in: takes every record and confirms it at once while up.
class ConfirmingSink final : public hooks::Sink {
 public:
  std::size_t Offer(std::span<std::string> records) override {
    if (!up_.load(std::memory_order_relaxed)) return 0;
    for (auto& r : records) std::string().swap(r);
    taken_.fetch_add(records.size(), std::memory_order_release);
    return records.size();
  }
  std::uint64_t ConfirmedThrough() const override { return taken_.load(std::memory_order_acquire); }
  bool Up() const override { return up_.load(std::memory_order_relaxed); }
  bool Gone() const override { return false; }
  void SetUp(bool up) { up_.store(up); }

 private:
  std::atomic<std::uint64_t> taken_{0};
  std::atomic<bool> up_{true};
};

// A spool folder on a working disk, or on a full one.
class SpoolPlace {
 public:
  explicit SpoolPlace(bool full) {
    char tmpl[] = "/tmp/shipping_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    if (!full) return;
    if (::mount("tmpfs", root_.c_str(), "tmpfs", 0, "size=1m") == 0) {
      mounted_ = true;
      static std::once_flag said;
      std::call_once(said, [] { std::fprintf(stderr, "full disk: a 1 MiB tmpfs, filled up\n"); });
    } else {
      static std::once_flag said;
      std::call_once(said, [] { std::fprintf(stderr, "full disk: no tmpfs mount here; RLIMIT_FSIZE 0 instead\n"); });
    }
  }
  ~SpoolPlace() {
    Fill(false);
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The spool, opened while the disk still takes files; then the disk fills.
  std::unique_ptr<hooks::Spool> OpenSpool(bool full) {
    auto spool = hooks::Spool::Open(root_ / "spool");
    if (!spool) std::abort();
    if (full) Fill(true);
    return std::move(*spool);
  }

 private:
  void Fill(bool on) {
    if (on == filled_) return;
    filled_ = on;
    if (mounted_) {
      if (!on) return;
      std::ofstream f(root_ / "filler", std::ios::binary);
      const std::string block(64 << 10, '\0');
      while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      }
      return;
    }
    if (on) {
      ::getrlimit(RLIMIT_FSIZE, &old_);
      old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
      rlimit none = old_;
      none.rlim_cur = 0;
      ::setrlimit(RLIMIT_FSIZE, &none);
    } else {
      ::setrlimit(RLIMIT_FSIZE, &old_);
      std::signal(SIGXFSZ, old_handler_);
    }
  }

  fs::path root_;
  bool mounted_ = false;
  bool filled_ = false;
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

const char* Mode(std::int64_t full) {
  return full ? "disk full" : "disk fine";
}

// Records shipped per second: one thread hands records over as fast as the
// shipper takes them (it waits while memory holds more than half its bound,
// so that nothing is dropped), until the sink confirmed the last one.
void BM_ShippedPerSecond(benchmark::State& state) {
  const bool full = state.range(0) != 0;
  state.SetLabel(Mode(full));
  SpoolPlace place(full);
  auto sink = std::make_shared<ConfirmingSink>();
  hooks::ShippingStats stats;
  hooks::Shipper::Options opts;
  opts.stats = &stats;
  hooks::Shipper shipper(place.OpenSpool(full), sink, opts);
  constexpr std::uint64_t kRecords = 300000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      while (stats.memory_bytes.load(std::memory_order_relaxed) > opts.max_memory_bytes / 2) std::this_thread::yield();
      shipper.Enqueue(kLine);
    }
    while (stats.shipped.load() + stats.dropped.load() < kRecords) std::this_thread::sleep_for(1ms);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(stats.shipped.load()));
  state.counters["dropped"] = static_cast<double>(stats.dropped.load());
  shipper.Stop();
}
BENCHMARK(BM_ShippedPerSecond)->ArgName("full")->Arg(0)->Arg(1)->UseManualTime()->Iterations(1);

// The cost of one Enqueue to its caller: 200,000 records paced at one per
// 20 us (50,000 a second, well within what the shipper takes). Mode 2: the
// disk full and the broker gone, so memory fills and every later record is
// dropped.
void BM_EnqueueLatency(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const bool full = mode != 0;
  state.SetLabel(mode == 2 ? "disk full, broker down" : Mode(full));
  SpoolPlace place(full);
  auto sink = std::make_shared<ConfirmingSink>();
  sink->SetUp(mode != 2);
  hooks::ShippingStats stats;
  hooks::Shipper::Options opts;
  opts.stats = &stats;
  hooks::Shipper shipper(place.OpenSpool(full), sink, opts);
  std::vector<double> took;
  took.reserve(1 << 20);
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    while (std::chrono::steady_clock::now() < next) {
    }
    std::string line = kLine;
    const auto start = std::chrono::steady_clock::now();
    shipper.Enqueue(std::move(line));
    const auto end = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(end - start).count();
    state.SetIterationTime(ns / 1e9);
    took.push_back(ns);
    next = start + 20us;
  }
  std::sort(took.begin(), took.end());
  auto at = [&](double q) { return took.empty() ? 0 : took[static_cast<std::size_t>(q * (took.size() - 1))]; };
  state.counters["p50_ns"] = at(0.5);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p999_ns"] = at(0.999);
  state.counters["max_ns"] = at(1);
  state.counters["dropped"] = static_cast<double>(stats.dropped.load());
  shipper.Stop(0ms);
}
BENCHMARK(BM_EnqueueLatency)->ArgName("mode")->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(200000);

}  // namespace

BENCHMARK_MAIN();
