/*
 * Counts the processors this process may run on.
 */
#include "tools/system/sysinfo.hpp"

#include <sched.h>
#include <unistd.h>

namespace tools {

int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached, for instance, when the kernel's mask is larger than cpu_set_t.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace tools
