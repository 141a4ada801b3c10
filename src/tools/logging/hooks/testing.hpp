#pragma once
// Test helpers of the log shipping tests: a full disk for one scope. For test
// binaries only.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

namespace tools::logging::hooks::testing {

// While it lives, every write that would grow a file fails (EFBIG), as on a
// full disk; files can still be made, read and cut. Process-wide: the
// shipper's thread meets it too. Not thread-safe (one at a time).
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = old_;
    none.rlim_cur = 0;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  }
  ~FullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

}  // namespace tools::logging::hooks::testing
