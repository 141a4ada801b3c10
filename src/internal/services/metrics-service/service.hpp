#pragma once
// The process's own CPU and memory load, as percentages, for the process
// metrics route. One Service is shared by every request; the CPU sample it keeps
// is read, computed and replaced under one lock.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tools/concurrency/context.hpp"
#include "tools/logging/logger.hpp"

namespace internal::services::metrics_service {

struct Desc {
  double Cpu = 0;     // CPU seconds per wall second since the previous call, in percent of one processor
  double Memory = 0;  // resident memory in percent of the machine's physical memory
};

// Where the kernel's statistics are read (replaceable in tests).
struct ProcPaths {
  std::string stat = "/proc/self/stat";
  std::string meminfo = "/proc/meminfo";
};

class Service {
 public:
  // Opens the statistics of this process; a failure is logged ("metrics_service
  // NewService NewProcess failed: %v") and retried by every DoStats.
  static std::shared_ptr<Service> NewService(::tools::ContextLogger& logger, ProcPaths paths = {});

  // Never fails because of a reading (that figure is logged and reported as 0);
  // fails only while the statistics cannot be opened at all.
  ::tools::Result<Desc> DoStats(const ::tools::Context& ctx);

 private:
  struct ProcessHandle {
    std::optional<double> last_cpu_seconds;
    std::optional<std::chrono::steady_clock::time_point> last_wall;
  };
  Service(::tools::ContextLogger& logger, ProcPaths paths) : logger_(logger), paths_(std::move(paths)) {}
  ::tools::Error Open();
  ::tools::Result<double> CpuPercent();
  ::tools::Result<double> MemoryPercent();

  ::tools::ContextLogger& logger_;
  const ProcPaths paths_;
  std::mutex mu_;
  std::optional<ProcessHandle> selfProcessInfo;
};

}  // namespace internal::services::metrics_service
