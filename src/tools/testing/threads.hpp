#pragma once
// Whether another thread of this test has got as far as blocking: for tests of
// a wake-up, where the thread must be asleep in the call under test before
// the event that wakes it, and nothing else tells that it is.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

namespace tools::testing {

// The kernel's id of the calling thread, for Blocked.
inline pid_t ThisThreadId() { return ::gettid(); }

// Whether thread `tid` of this process is asleep (blocked in the kernel: a
// wait on a lock, a condition or a socket), as /proc/self/task shows it.
// A thread that sets its id and then makes one blocking call is known to be
// in that call once this holds; poll it with Eventually.
inline bool Blocked(pid_t tid) {
  if (tid == 0) return false;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(f, stat);
  const auto name_end = stat.rfind(')');  // the state follows the command name
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

}  // namespace tools::testing
