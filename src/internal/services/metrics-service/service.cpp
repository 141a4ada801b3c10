/*
 * Computes the process's CPU and memory percentages from the kernel's text files. DoStats takes
 * the lock, makes sure Open has succeeded, then asks for each figure on its own, so one can fail
 * without the other. CPU load is a difference between two calls and depends on the sample kept in
 * selfProcessInfo, while memory is worked out afresh each time.
 */
#include "internal/services/metrics-service/service.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tools/system/sysinfo.hpp"

namespace internal::services::metrics_service {

namespace {

tools::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return ::tools::Fail(::tools::Error::New("open " + path + ": no such file or directory"));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of a stat line after the command name, numbered as in proc(5)
// (fields[0] is field 3, the state).
tools::Result<std::vector<std::string>> StatFields(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return ::tools::Fail(text.error());
  // The command name may itself contain spaces and parentheses, so the split starts after the last
  // ')': "7 (a) b) S 1" yields S and 1.
  auto close = text->rfind(')');
  if (close == std::string::npos) return ::tools::Fail(::tools::Error::New("malformed " + path));
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

}  // namespace

std::shared_ptr<Service> Service::NewService(::tools::ContextLogger& logger, ProcPaths paths) {
  // Uses new because the constructor is private, out of reach of make_shared. The logger is held
  // by reference and must outlive the service.
  std::shared_ptr<Service> s(new Service(logger, std::move(paths)));
  ::tools::Error err;
  {
    std::lock_guard lk(s->mu_);
    err = s->Open();
  }
  if (err) logger.ErrorfWithCtx(::tools::Context::Background(), "metrics_service NewService NewProcess failed: %v", err);
  return s;
}

// Call with mu_ held. The first success creates an empty handle, and later calls return at once
// without reading the file.
tools::Error Service::Open() {
  if (selfProcessInfo) return {};
  auto fields = StatFields(paths_.stat);
  if (!fields) return fields.error();
  selfProcessInfo.emplace();
  return {};
}

// Needs mu_ held and a successful Open, since the handle is dereferenced unchecked. The first call
// has no earlier sample and returns 0. A failed read returns before the sample is replaced, so the
// next result spans the longer interval.
tools::Result<double> Service::CpuPercent() {
  auto f = StatFields(paths_.stat);
  if (!f) return ::tools::Fail(f.error());
  // utime (14), stime (15) and delayacct_blkio_ticks (42), in clock ticks.
  if (f->size() < 40) return ::tools::Fail(::tools::Error::New("malformed " + paths_.stat));
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // An index is the field number less 3, so field 14 is at 11 and field 42 at 39, hence the
  // minimum of 40 fields.
  const double cpu = (std::stod((*f)[11]) + std::stod((*f)[12]) + std::stod((*f)[39])) / ticks;
  const auto now = std::chrono::steady_clock::now();
  auto& h = *selfProcessInfo;
  double result = 0;
  if (h.last_cpu_seconds) {
    const double elapsed = std::chrono::duration<double>(now - *h.last_wall).count();
    const double cpus = ::tools::ProcessorCount();
    // The processor count cancels out: going from 1 to 3 CPU seconds over 4 wall seconds gives 50
    // on any machine, and several busy threads can exceed 100.
    if (elapsed > 0) result = (cpu - *h.last_cpu_seconds) / (elapsed * cpus) * 100 * cpus;
  }
  h.last_cpu_seconds = cpu;
  h.last_wall = now;
  return result;
}

tools::Result<double> Service::MemoryPercent() {
  auto f = StatFields(paths_.stat);
  if (!f) return ::tools::Fail(f.error());
  if (f->size() < 22) return ::tools::Fail(::tools::Error::New("malformed " + paths_.stat));
  // The field counts pages, hence the page size. For 2560 pages of 4096 bytes and a MemTotal of
  // 102400 kB, the result is 10 percent.
  const double rss = std::stod((*f)[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));  // field 24
  auto mem = ReadFile(paths_.meminfo);
  if (!mem) return ::tools::Fail(mem.error());
  std::istringstream in(*mem);
  double total_kb = 0;
  for (std::string key; in >> key;) {
    if (key == "MemTotal:") {
      in >> total_kb;
      break;
    }
    // Drops the rest of the line, so that the next word read is again a key.
    std::string skip;
    std::getline(in, skip);
  }
  // Also covers a missing MemTotal line, which leaves the total at 0, and keeps the division below
  // from dividing by zero.
  if (total_kb <= 0) return ::tools::Fail(::tools::Error::New("MemTotal not found in " + paths_.meminfo));
  // Computed in single precision, as the figure has always been reported.
  const float percent = 100 * static_cast<float>(rss / (total_kb * 1024));
  return static_cast<double>(percent);
}

tools::Result<Desc> Service::DoStats(const ::tools::Context& ctx) {
  // Read under the lock, logged after it: this runs on the HTTP event loop,
  // and a log line is file I/O that no other caller should wait behind.
  Desc d;
  ::tools::Error cpu_err, mem_err;
  {
    std::lock_guard lk(mu_);
    if (::tools::Error err = Open())
      return ::tools::Fail(::tools::Wrap(err, "metrics_service Service DoStats NewProcess failed"));
    if (auto cpu = CpuPercent()) {
      d.Cpu = *cpu;
    } else {
      cpu_err = cpu.error();
    }
    if (auto mem = MemoryPercent()) {
      d.Memory = *mem;
    } else {
      mem_err = mem.error();
    }
  }
  if (cpu_err) logger_.ErrorfWithCtx(ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: %v", cpu_err);
  if (mem_err)
    logger_.ErrorfWithCtx(ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: %v", mem_err);
  return d;
}

}  // namespace internal::services::metrics_service
