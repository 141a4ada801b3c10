/*
 * Appends lines to a log file, moves the file aside when the next line would not fit, and prunes
 * and compresses the moved files on a background thread. A write holds mu_ while it opens or
 * rotates the file, appends, and updates size_. A rotation then raises a request counter under
 * cleanup_mu_, and the clean-up thread, started by the first request, works until its done counter
 * has caught up. Clean-up finds its files by parsing the names in the directory, so it also
 * handles those left by an earlier run.
 */
#include "tools/logging/system-logger/rotating_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "tools/text/format.hpp"
#include "tools/logging/logger.hpp"

namespace tools::logging {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

// "2025-01-15T10-42-07.512"
constexpr std::size_t kStampSize = 23;
constexpr std::string_view kGzSuffix = ".gz";

tools::Error ErrnoError(std::string_view what) {
  // Saved first, because building the message may itself change errno.
  const int e = errno;
  return tools::Error::New(std::string(what) + ": " +
                           std::error_code(e, std::generic_category()).message());
}

std::string DefaultFilename() {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / (std::string(program_invocation_short_name) + ".log")).string();
}

// Where rotated files live and how their names start and end.
struct NameParts {
  fs::path dir;
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // from the last '.' of the base name, or empty
};

// Rotation builds names from these parts and clean-up matches against them, so both must use this
// split. "logs/file-xml.log" gives "logs", "file-xml-" and ".log"; a bare "app" gives ".", "app-"
// and an empty extension.
NameParts SplitName(const std::string& filename) {
  const fs::path p(filename);
  NameParts parts;
  parts.dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string base = p.filename().string();
  const std::size_t dot = base.rfind('.');
  parts.ext = dot == std::string::npos ? std::string() : base.substr(dot);
  parts.prefix = base.substr(0, base.size() - parts.ext.size()) + "-";
  return parts;
}

std::string Stamp(TimePoint tp) {
  // Rounds down, so the remainder is 0 to 999 ms even for a time before 1970.
  const auto secs = std::chrono::floor<std::chrono::seconds>(tp);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tp - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%03d",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<int>(ms));
  // snprintf returns the length it wanted, or a negative number on failure; the clamp keeps the
  // count inside the buffer, without its terminator.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, 39)));
}

// Reads back what Stamp wrote. Text of another length or shape gives nullopt, which is how
// clean-up tells rotated files from others with a similar name.
std::optional<TimePoint> ParseStamp(std::string_view s) {
  if (s.size() != kStampSize) return std::nullopt;
  // Digits everywhere except the separators of "YYYY-MM-DDThh-mm-ss.mmm".
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampSize; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  // Relies on the shape check above: the positions read here hold digits only. For
  // "2025-01-15T10-42-07.512", num(5, 2) is 1 and num(20, 3) is 512.
  auto num = [&](std::size_t pos, std::size_t len) {
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  // Takes the fields as UTC, matching gmtime_r in Stamp; mktime would shift them by the local time
  // zone.
  const std::time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(num(20, 3));
}

// The source is unlinked only after the gzip file has been closed successfully. An earlier failure
// removes the partial output and keeps the source, so a later clean-up can try again; O_TRUNC lets
// that attempt overwrite a leftover.
tools::Error Compress(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoError("open " + src.string());
  const int out = ::open(dst.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    tools::Error err = ErrnoError("open " + dst.string());
    ::close(in);
    return err;
  }
  // On success gz owns the descriptor and gzclose closes it, so out is closed by hand only when
  // this fails.
  gzFile gz = gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return tools::Error::New("gzdopen " + dst.string() + " failed");
  }
  tools::Error err;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoError("read " + src.string());
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = tools::Error::New("gzwrite " + dst.string() + " failed");
      break;
    }
  }
  ::close(in);
  // Closing writes out the data zlib still buffers, so it can fail even if each gzwrite succeeded.
  // An earlier error is kept as the first cause.
  if (gzclose(gz) != Z_OK && !err) err = tools::Error::New("gzclose " + dst.string() + " failed");
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return ErrnoError("remove " + src.string());
  return {};
}

}  // namespace

RotatingFileWriter::RotatingFileWriter(RotatingFileOptions options) : options_(std::move(options)) {
  if (options_.filename.empty()) options_.filename = DefaultFilename();
}

RotatingFileWriter::~RotatingFileWriter() {
  {
    // The flag is set under the lock so that the loop cannot miss it between testing its condition
    // and going to sleep.
    std::lock_guard lk(cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.notify_all();
  // Joined before the members are destroyed, since the thread uses options_ and the clean-up
  // state.
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
  CloseFile();
}

TimePoint RotatingFileWriter::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

tools::Error RotatingFileWriter::Write(std::string_view line) {
  if (line.size() > options_.max_size_bytes) {
    return tools::Error::New(
        Sprintf("tools logging RotatingFileWriter Write failed: write length %d exceeds maximum "
                "file size %d",
                line.size(), options_.max_size_bytes));
  }
  std::lock_guard lk(mu_);
  tools::Error err;
  if (fd_ < 0)
    err = OpenExistingOrNew(line.size());
  else if (size_ + line.size() > options_.max_size_bytes)
    err = Rotate();
  // Skipped when opening failed; fd_ is then -1, so the next write tries to open the file again.
  if (!err) {
    err = WriteAll(fd_, line);
    if (!err) {
      size_ += line.size();
    } else if (struct stat st; ::fstat(fd_, &st) == 0) {
      // Part of the line may have gone out.
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return tools::Wrap(err, "tools logging RotatingFileWriter Write failed");
}

tools::Error RotatingFileWriter::Close() {
  std::lock_guard lk(mu_);
  CloseFile();
  return {};
}

// Resetting fd_ makes a repeated call harmless and tells Write to open the file again.
void RotatingFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Called with mu_ held and no file open. Picks up the size of a file that is already there, so its
// old content counts towards the maximum.
tools::Error RotatingFileWriter::OpenExistingOrNew(std::size_t write_len) {
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return ErrnoError("stat " + options_.filename);
  }
  // Stricter than the test in Write: with a maximum of 1024, a 24-byte line rotates an existing
  // file of 1000 bytes here, while a file already open may be filled to exactly 1024.
  if (static_cast<std::uint64_t>(st.st_size) + write_len >= options_.max_size_bytes)
    return Rotate();
  const int fd = ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // A file that can't be reopened is moved aside and started afresh.
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

// Expects the old descriptor to be closed. On an error fd_ stays -1.
tools::Error RotatingFileWriter::OpenNew() {
  const NameParts parts = SplitName(options_.filename);
  std::error_code ec;
  fs::create_directories(parts.dir, ec);
  if (ec) return tools::Error::New("create directory " + parts.dir.string() + ": " + ec.message());

  struct stat st;
  if (::stat(options_.filename.c_str(), &st) == 0) {
    // Stamped with the time of the move, not of the file's creation, so max_age counts from when
    // the file was put aside.
    const fs::path rotated = parts.dir / (parts.prefix + Stamp(Now()) + parts.ext);
    if (::rename(options_.filename.c_str(), rotated.c_str()) != 0)
      return ErrnoError("rename " + options_.filename);
  }
  const int fd =
      ::open(options_.filename.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + options_.filename);
  fd_ = fd;
  size_ = 0;
  return {};
}

tools::Error RotatingFileWriter::Rotate() {
  CloseFile();
  tools::Error err = OpenNew();
  // Requested even when OpenNew failed, as the old file may already have been renamed.
  RequestCleanup();
  return err;
}

// Runs with mu_ held by the writer, so the lock order is mu_, then cleanup_mu_; code holding
// cleanup_mu_ must not take mu_.
void RotatingFileWriter::RequestCleanup() {
  {
    std::lock_guard lk(cleanup_mu_);
    ++cleanup_requested_;
    if (!cleanup_thread_.joinable()) cleanup_thread_ = std::thread([this] { CleanupLoop(); });
  }
  cleanup_cv_.notify_all();
}

void RotatingFileWriter::WaitForCleanup() {
  std::unique_lock lk(cleanup_mu_);
  // A snapshot, so rotations that come later do not prolong the wait. With no request so far it is
  // 0 and the wait ends at once.
  const std::uint64_t target = cleanup_requested_;
  cleanup_cv_.wait(lk, [&] { return cleanup_done_ >= target; });
}

void RotatingFileWriter::CleanupLoop() {
  std::unique_lock lk(cleanup_mu_);
  for (;;) {
    cleanup_cv_.wait(lk, [&] { return stopping_ || cleanup_done_ < cleanup_requested_; });
    if (cleanup_done_ < cleanup_requested_) {
      // Requests that arrive while one runs are served by the next pass.
      const std::uint64_t target = cleanup_requested_;
      // Released during the slow file work, so that a rotating writer can still post its request.
      lk.unlock();
      Cleanup();
      lk.lock();
      // Uses the count taken before the pass, because the directory scan may have missed a file
      // rotated since. If requests 2 and 3 arrive during pass 1, done becomes 1 and the next pass
      // covers both.
      cleanup_done_ = target;
      cleanup_cv_.notify_all();
      continue;
    }
    // Reached only with no request pending, so stopping still finishes the work asked for.
    if (stopping_) return;
  }
}

void RotatingFileWriter::Cleanup() {
  const NameParts parts = SplitName(options_.filename);
  struct Rotated {
    fs::path path;
    std::string base;  // name without ".gz"
    TimePoint time;
    bool compressed;
  };
  std::vector<Rotated> files;
  std::error_code ec;
  for (fs::directory_iterator it(parts.dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec, so an entry whose type cannot be read is skipped without ending the
    // scan.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string name = it->path().filename().string();
    std::string_view base = name;
    const bool compressed = base.ends_with(kGzSuffix);
    if (compressed) base.remove_suffix(kGzSuffix.size());
    if (!base.starts_with(parts.prefix) || !base.ends_with(parts.ext)) continue;
    // A short name can match both ends with overlapping characters; without this test the length
    // computed below would wrap around.
    if (base.size() < parts.prefix.size() + parts.ext.size()) continue;
    const auto stamp = ParseStamp(
        base.substr(parts.prefix.size(), base.size() - parts.prefix.size() - parts.ext.size()));
    if (!stamp) continue;
    files.push_back({it->path(), std::string(base), *stamp, compressed});
  }
  if (ec) {
    DefaultLogger().LogWithCtx(
        Context::Background(), Level::kError,
        Sprintf("tools logging RotatingFileWriter cleanup failed: %s", ec.message()));
    return;
  }
  // Newest first, which the max_backups count below depends on.
  std::sort(files.begin(), files.end(), [](const Rotated& a, const Rotated& b) {
    return a.time != b.time ? a.time > b.time : a.path > b.path;
  });

  // Both lists point into files, which must not grow or be reordered from here on.
  std::vector<const Rotated*> remove;
  std::vector<const Rotated*> keep;
  std::set<std::string> kept_bases;
  // With 28 days and a clock at 2025-01-15T10:42:07, this is 2024-12-18 at the same time of day; a
  // file stamped exactly then is kept.
  const auto cutoff = Now() - options_.max_age;
  for (const Rotated& f : files) {
    // Counting names without ".gz" makes a plain file and its compressed copy one backup. With
    // max_backups at 3, the fourth distinct name brings the size to 4, and it and the files after
    // it are removed.
    kept_bases.insert(f.base);
    const bool too_many = options_.max_backups > 0 &&
                          kept_bases.size() > static_cast<std::size_t>(options_.max_backups);
    const bool too_old = options_.max_age.count() > 0 && f.time < cutoff;
    (too_many || too_old ? remove : keep).push_back(&f);
  }

  tools::Error err;
  for (const Rotated* f : remove) {
    std::error_code rm_ec;
    // False without an error code means the file was already gone, which is not a failure.
    if (!fs::remove(f->path, rm_ec) && rm_ec)
      err = tools::Join(err,
                        tools::Error::New("remove " + f->path.string() + ": " + rm_ec.message()));
  }
  if (options_.compress) {
    for (const Rotated* f : keep) {
      if (f->compressed) continue;
      err = tools::Join(err, Compress(f->path, f->path.string() + std::string(kGzSuffix)));
    }
  }
  // Failures here cost disk space only; logging goes on.
  if (err)
    DefaultLogger().LogWithCtx(Context::Background(), Level::kError,
                               Sprintf("tools logging RotatingFileWriter cleanup failed: %v", err));
}

std::shared_ptr<RotatingFileWriter> NewLogFileWriter(std::string path) {
  RotatingFileOptions options;
  options.filename = std::move(path);
  return std::make_shared<RotatingFileWriter>(std::move(options));
}

}  // namespace tools::logging
