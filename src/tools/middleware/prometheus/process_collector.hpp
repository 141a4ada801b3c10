#pragma once
// Collectors of this process's own statistics, read from procfs:
//
// The process collector, under the usual "process_" names:
//   process_cpu_seconds_total (counter), process_open_fds, process_max_fds,
//   process_virtual_memory_bytes, process_virtual_memory_max_bytes,
//   process_resident_memory_bytes, process_start_time_seconds.
// The runtime collector, about this C++ program's own runtime:
//   runtime_threads (OS threads of the process), runtime_heap_alloc_bytes
//   (bytes malloc handed out and not yet freed), runtime_heap_sys_bytes
//   (bytes malloc obtained from the system).
//
// A statistic that cannot be read is left out of the collection; collecting
// never fails. Both collectors are safe for concurrent use.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tools/errors/error.hpp"
#include "tools/middleware/prometheus/registry.hpp"

namespace tools::middleware::prometheus {

// The fields of /proc/<pid>/stat the collectors use.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::int64_t num_threads = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t vsize_bytes = 0;
  std::int64_t rss_pages = 0;
};
Result<ProcStat> ParseProcStat(std::string_view text);

// Soft limits from /proc/<pid>/limits; "unlimited" is the largest uint64.
struct ProcLimits {
  std::uint64_t open_files = 0;
  std::uint64_t address_space = 0;
};
Result<ProcLimits> ParseProcLimits(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
Result<std::uint64_t> ParseBootTime(std::string_view text);

struct ProcessCollectorOpts {
  // Reads <proc_root>/self/{stat,limits,fd} and <proc_root>/stat.
  std::filesystem::path proc_root = "/proc";
  // 0: the system's values (sysconf).
  std::int64_t clock_ticks_per_second = 0;
  std::int64_t page_size_bytes = 0;
};

std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOpts opts = {});
// Reads the thread count from <proc_root>/self/stat; heap figures from malloc.
std::shared_ptr<Collector> NewRuntimeCollector(std::filesystem::path proc_root = "/proc");

}  // namespace tools::middleware::prometheus
