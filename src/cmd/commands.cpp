#include "cmd/commands.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

#include "config/config.hpp"
#include "tools/text/format.hpp"
#include "tools/system/version.hpp"

namespace cmd {
int ProcessorCount() {
  // The mask may name more processors than a fixed cpu_set_t holds; grow until it fits.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int rc = ::sched_getaffinity(0, size, set);
    const int err = errno;
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? count : 1;
    if (err != EINVAL) break;
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int runtimeConfig(std::ostream& out) {
  // Threads here are plain OS threads with no scheduler of ours to size, so the
  // count is only reported.
  const int cpus = ProcessorCount();
  out << tools::Sprintf("Running with %d CPUs\n", cpus) << std::flush;
  return cpus;
}

void Echo(std::string_view format, std::ostream& out) {
  out << tools::Sprintf("ENV prefix: %s \nDefault config path: %s\n", config::kEnvPrefix,
                        config::kDefaultConfigPath)
      << config::Instance().Marshal(format) << "\n"
      << std::flush;
}

void PrintVersion(std::ostream& out) {
  out << tools::Sprintf("Version: %s\n", tools::ProgramVersion()) << std::flush;
}

}  // namespace cmd
