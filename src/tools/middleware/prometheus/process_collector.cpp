/*
 * Turns procfs text and malloc figures into metric families. On each Collect() a collector reads
 * its files afresh, hands the text to the parsers and appends a family for each figure it
 * obtained, so a failed read or parse shortens the output instead of failing the call. The parsers
 * take text rather than paths and can be used apart from the collectors. Each Named constant feeds
 * both Describe() and Collect(), which keeps the two in step.
 */
#include "tools/middleware/prometheus/process_collector.hpp"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tools::middleware::prometheus {

namespace {

// Splits on spaces, tabs and newlines and treats a run of them as one separator. The views point
// into the text behind s, so they must not outlive it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // Blanks at the end of s leave i equal to start; the test keeps them from adding an empty
    // field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Accepts s as a whole or not at all: an empty string, 12x, a number too large for T and, for an
// unsigned T, a minus sign all give nullopt. Leading blanks are not skipped either, so callers
// pass single fields.
template <class T>
std::optional<T> Number(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> Limit(std::string_view s) {
  if (s == "unlimited") return std::numeric_limits<std::uint64_t>::max();
  return Number<std::uint64_t>(s);
}

// Reads until the end of the stream instead of asking for the size first, because procfs files
// report a size of 0. An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

MetricFamily Single(std::string name, std::string help, MetricType type, double value) {
  Metric m;
  m.value = value;
  return MetricFamily{std::move(name), std::move(help), type, {std::move(m)}};
}

struct Named {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr Named kCpu{"process_cpu_seconds_total",
                     "Total user and system CPU time spent in seconds.", MetricType::kCounter};
constexpr Named kOpenFds{"process_open_fds", "Number of open file descriptors.",
                         MetricType::kGauge};
constexpr Named kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                        MetricType::kGauge};
constexpr Named kVmem{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                      MetricType::kGauge};
constexpr Named kVmemMax{"process_virtual_memory_max_bytes",
                         "Maximum amount of virtual memory available in bytes.",
                         MetricType::kGauge};
constexpr Named kRss{"process_resident_memory_bytes", "Resident memory size in bytes.",
                     MetricType::kGauge};
constexpr Named kStart{"process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.",
                       MetricType::kGauge};

constexpr Named kThreads{"runtime_threads", "Number of OS threads in the process.",
                         MetricType::kGauge};
constexpr Named kHeapAlloc{"runtime_heap_alloc_bytes",
                           "Bytes of heap memory allocated by malloc and not yet freed.",
                           MetricType::kGauge};
constexpr Named kHeapSys{"runtime_heap_sys_bytes",
                         "Bytes of heap memory obtained from the system by malloc.",
                         MetricType::kGauge};

// Declares no variable or constant labels, which matches the one unlabelled series that Single()
// makes.
Desc DescOf(const Named& n) {
  return Desc{n.name, n.help, n.type, {}, {}};
}
MetricFamily FamilyOf(const Named& n, double v) {
  return Single(n.name, n.help, n.type, v);
}

// The options are settled in the constructor and Collect() works on locals, so concurrent calls
// share nothing that changes.
class ProcessCollector final : public Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOpts opts) : opts_(std::move(opts)) {
    // Zero or less asks for the system's value. A positive one is kept, so that a prepared proc
    // tree can be read with known units.
    if (opts_.clock_ticks_per_second <= 0) opts_.clock_ticks_per_second = sysconf(_SC_CLK_TCK);
    if (opts_.page_size_bytes <= 0) opts_.page_size_bytes = sysconf(_SC_PAGESIZE);
  }

  std::vector<Desc> Describe() const override {
    return {DescOf(kCpu),     DescOf(kOpenFds), DescOf(kMaxFds), DescOf(kVmem),
            DescOf(kVmemMax), DescOf(kRss),     DescOf(kStart)};
  }

  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;
    const auto self = opts_.proc_root / "self";
    const auto ticks = static_cast<double>(opts_.clock_ticks_per_second);
    // CPU time and both memory sizes need self/stat alone. The start time also needs the
    // system-wide stat file, so it is nested inside and drops out by itself when that file fails.
    if (auto text = ReadFile(self / "stat")) {
      if (auto st = ParseProcStat(*text)) {
        // Dividing as double keeps fractions of a second: 250 user and 50 system ticks at 100 per
        // second make 3 seconds, 251 and 50 make 3.01.
        out.push_back(
            FamilyOf(kCpu, static_cast<double>(st->utime_ticks + st->stime_ticks) / ticks));
        out.push_back(FamilyOf(kVmem, static_cast<double>(st->vsize_bytes)));
        // The file counts resident memory in pages: 2560 pages of 4096 bytes are 10485760 bytes.
        out.push_back(FamilyOf(kRss, static_cast<double>(st->rss_pages * opts_.page_size_bytes)));
        // The process start is counted in ticks after boot: a boot time of 1700000000 and 12345
        // ticks at 100 per second give 1700000123.45.
        if (auto sys = ReadFile(opts_.proc_root / "stat"))
          if (auto boot = ParseBootTime(*sys))
            out.push_back(FamilyOf(
                kStart, static_cast<double>(*boot) + static_cast<double>(st->start_ticks) / ticks));
      }
    }
    // Opening and stepping both report through ec instead of throwing. An error midway ends the
    // loop and leaves ec set, so a partial count is not published.
    std::error_code ec;
    std::size_t fds = 0;
    for (auto it = std::filesystem::directory_iterator(self / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++fds;
    if (!ec) out.push_back(FamilyOf(kOpenFds, static_cast<double>(fds)));
    // ParseProcLimits() fails unless it finds both limits, so these two families appear together
    // or not at all.
    if (auto text = ReadFile(self / "limits")) {
      if (auto lim = ParseProcLimits(*text)) {
        out.push_back(FamilyOf(kMaxFds, static_cast<double>(lim->open_files)));
        out.push_back(FamilyOf(kVmemMax, static_cast<double>(lim->address_space)));
      }
    }
    return out;
  }

 private:
  ProcessCollectorOpts opts_;
};

class RuntimeCollector final : public Collector {
 public:
  explicit RuntimeCollector(std::filesystem::path proc_root) : proc_root_(std::move(proc_root)) {}

  std::vector<Desc> Describe() const override {
    return {DescOf(kThreads), DescOf(kHeapAlloc), DescOf(kHeapSys)};
  }

  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;
    // Without a usable stat file only the thread count is missing; the malloc figures below do not
    // depend on procfs.
    if (auto text = ReadFile(proc_root_ / "self" / "stat"))
      if (auto st = ParseProcStat(*text))
        out.push_back(FamilyOf(kThreads, static_cast<double>(st->num_threads)));
    // Bytes in use: small chunks from the arenas plus the large mmapped ones.
    const struct mallinfo2 mi = mallinfo2();
    out.push_back(FamilyOf(kHeapAlloc, static_cast<double>(mi.uordblks + mi.hblkhd)));
    // The arena figure includes free chunks, so this exceeds the line above by what the arenas
    // hold unused; mmapped blocks count in full in both.
    out.push_back(FamilyOf(kHeapSys, static_cast<double>(mi.arena + mi.hblkhd)));
    return out;
  }

 private:
  std::filesystem::path proc_root_;
};

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  // The command name sits in parentheses and may itself hold spaces and ")".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos)
    return Fail(Error::New("tools prometheus ParseProcStat: no command name"));
  // For "1234 (my (odd) name) S 1" the last ")" is the one after name, so the split starts at S
  // and blanks in the name cannot shift the fields.
  const auto f = Fields(text.substr(close + 1));
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return Fail(Error::New("tools prometheus ParseProcStat: too few fields"));
  // By the rule above, field 14 is f[11] and field 24 is f[21], the highest index used, which is
  // why 22 fields are the minimum.
  auto utime = Number<std::uint64_t>(f[11]);
  auto stime = Number<std::uint64_t>(f[12]);
  auto threads = Number<std::int64_t>(f[17]);
  auto start = Number<std::uint64_t>(f[19]);
  auto vsize = Number<std::uint64_t>(f[20]);
  auto rss = Number<std::int64_t>(f[21]);
  // One bad number fails the whole parse, so a caller never sees a partly filled ProcStat.
  if (!utime || !stime || !threads || !start || !vsize || !rss)
    return Fail(Error::New("tools prometheus ParseProcStat: malformed number"));
  return ProcStat{*utime, *stime, *threads, *start, *vsize, *rss};
}

Result<ProcLimits> ParseProcLimits(std::string_view text) {
  std::optional<std::uint64_t> files, address;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // On a last line without a newline nl is npos: substr takes the rest, and text then becomes
    // empty, which ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Columns are separated by two or more spaces; the limit names hold single ones.
    auto value_after = [&](std::string_view name) -> std::optional<std::uint64_t> {
      if (!line.starts_with(name)) return std::nullopt;
      // The first field after the name is the soft limit; the hard limit and the unit behind it
      // are ignored.
      const auto rest = Fields(line.substr(name.size()));
      if (rest.empty()) return std::nullopt;
      return Limit(rest[0]);
    };
    // The blank at the end of each name makes the whole last word match, not just the start of a
    // longer one. A malformed value leaves the limit unset and ends in the error below.
    if (auto v = value_after("Max open files ")) files = v;
    if (auto v = value_after("Max address space ")) address = v;
  }
  if (!files || !address)
    return Fail(Error::New("tools prometheus ParseProcLimits: limits not found"));
  return ProcLimits{*files, *address};
}

Result<std::uint64_t> ParseBootTime(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const auto f = Fields(line);
    // Other lines of the file are passed over, and so is a btime line with extra fields or a
    // malformed number; the search then goes on.
    if (f.size() == 2 && f[0] == "btime")
      if (auto v = Number<std::uint64_t>(f[1])) return *v;
  }
  return Fail(Error::New("tools prometheus ParseBootTime: no btime line"));
}

// Callers see only the Collector interface, as the class itself is local to this source file.
std::shared_ptr<Collector> NewProcessCollector(ProcessCollectorOpts opts) {
  return std::make_shared<ProcessCollector>(std::move(opts));
}

std::shared_ptr<Collector> NewRuntimeCollector(std::filesystem::path proc_root) {
  return std::make_shared<RuntimeCollector>(std::move(proc_root));
}

}  // namespace tools::middleware::prometheus
