#include "internal/export-tools/shared_archives.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "internal/plugin-use-case/errors.hpp"
#include "tools/text/format.hpp"
#include "tools/server-errors/service_error.hpp"

namespace internal::export_tools {
namespace {

using plugin_use_case::ErrArchiveNotExist;
using ::tools::Error;

// The first bytes of an index file: its format.
constexpr std::string_view kIndexMagic = "FXZIDX1\n";
// An index record: the central record's length (32 bits) and the entry's end
// (64 bits), the central record, then the CRC-32 of all that (32 bits), all
// little-endian.
constexpr std::size_t kRecordHead = 12;
constexpr std::size_t kRecordTail = 4;
// How long an index file may be without its archive before a sweep removes
// it: a creation makes the index first and the archive's data file right
// after, a download removes them in the other order.
constexpr auto kLeftoverGrace = std::chrono::minutes(1);

void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint64_t Get(std::string_view s, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint32_t Crc(std::string_view s) {
  return static_cast<std::uint32_t>(
      crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

std::string IndexRecord(const ZipEntryRecord& e) {
  std::string r;
  r.reserve(kRecordHead + e.central.size() + kRecordTail);
  Put32(r, static_cast<std::uint32_t>(e.central.size()));
  Put64(r, e.end);
  r += e.central;
  Put32(r, Crc(r));
  return r;
}

// The committed entries of an index file's bytes, and how many of its bytes
// hold them: a record cut short or damaged (a commit that did not finish) ends
// the index there. False when the bytes are not an index at all.
bool ParseIndex(std::string_view bytes, ZipDirectory& dir, std::uint64_t& valid) {
  if (bytes.substr(0, kIndexMagic.size()) != kIndexMagic) return false;
  std::size_t pos = kIndexMagic.size();
  while (bytes.size() - pos >= kRecordHead + kRecordTail) {
    const std::size_t len = static_cast<std::size_t>(Get(bytes, pos, 4));
    const std::uint64_t end = Get(bytes, pos + 4, 8);
    if (bytes.size() - pos - kRecordHead - kRecordTail < len) break;
    const std::string_view body = bytes.substr(pos, kRecordHead + len);
    if (Get(bytes, pos + kRecordHead + len, 4) != Crc(body) || end < dir.end) break;
    dir.Add({std::string(body.substr(kRecordHead)), end});
    pos += kRecordHead + len + kRecordTail;
  }
  valid = pos;
  return true;
}

std::chrono::system_clock::time_point MTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// An open descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

int OpenRetrying(const std::string& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

Error WriteAllAt(int fd, std::string_view data, std::uint64_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
    at += static_cast<std::uint64_t>(put);
  }
  return {};
}

::tools::Result<std::string> ReadWhole(int fd, const std::string& path) {
  std::string out;
  char buf[16384];
  for (std::uint64_t at = 0;;) {
    const ssize_t got = ::pread(fd, buf, sizeof buf, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return ::tools::Fail(PathError("read", path, errno));
    }
    if (got == 0) return out;
    out.append(buf, static_cast<std::size_t>(got));
    at += static_cast<std::uint64_t>(got);
  }
}

Error Sync(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) return PathError("sync", path, errno);
  return {};
}

Error Truncate(int fd, std::uint64_t size, const std::string& path) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return PathError("truncate", path, errno);
  return {};
}

// Takes the archive's lock without waiting: false when another open file
// description (of this process or any other, on any host) holds it.
::tools::Result<bool> TryLock(int fd, const std::string& path) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // the whole file, however long it grows
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return false;
    return ::tools::Fail(PathError("lock", path, errno));
  }
}

// Whether the open file is still the one path names: a download (or a sweep)
// removes the names while it holds the lock, so a request that opened the
// file before that and got the lock after finds an archive that has ended.
bool StillNamed(int fd, const std::string& path) {
  struct stat open_st {
  }, path_st{};
  if (::fstat(fd, &open_st) != 0 || open_st.st_nlink == 0) return false;
  if (::stat(path.c_str(), &path_st) != 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

// The archive's data file: written by the zip writer, then read out by the
// download. Owns its descriptor, and with it the archive's lock.
class ArchiveFile final : public File {
 public:
  ArchiveFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_.get() < 0) return ::tools::Fail(Closed("read"));
    for (;;) {
      const ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return ::tools::Fail(PathError("read", path_, errno));
    }
  }
  Error Write(std::string_view data) override {
    if (fd_.get() < 0) return Closed("write");
    return WriteAll(fd_.get(), data, path_);
  }
  ::tools::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (fd_.get() < 0) return ::tools::Fail(Closed("seek"));
    return SeekFd(fd_.get(), offset, whence, path_);
  }
  Error Close() override {
    const int fd = fd_.release();
    if (fd < 0) return {};
    // Released even when close reports an error: retrying could close a
    // descriptor another thread has just been given.
    if (::close(fd) != 0) return PathError("close", path_, errno);
    return {};
  }
  const std::string& Name() const override { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Error Closed(std::string_view op) const {
    return Error::New(std::string(op) + " " + path_ + ": file already closed");
  }

  Fd fd_;
  const std::string path_;
};

}  // namespace

std::string NewArchiveId() {
  // The generator is not thread-safe; one per thread. It throws when the system
  // has no randomness to give.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

bool IsArchiveId(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

Error TooManyArchives(std::int64_t max_open) {
  return ::tools::server_errors::NewServiceError(
      "service unavailable", "Service unavailable", "too many open archives", 503,
      Error::New(::tools::Sprintf("export_tools ZipArchivesManager CreateArchive: %d archives are open, the "
                                  "most export.max_open_archives allows",
                                  max_open)));
}

// One archive, locked for the request that opened it.
struct SharedArchives::Locked {
  std::string data_path, index_path;
  std::unique_ptr<ArchiveFile> data;  // holds the lock until it is closed
  Fd index;
  ZipDirectory dir;              // the committed entries
  std::uint64_t index_size = 0;  // bytes of the index that hold them

  // Cuts what a failed request wrote past the committed entries. A failure is
  // left to the next request, which cuts before it starts.
  void Rollback() const { (void)Truncate(data->fd(), dir.end, data_path); }
};

SharedArchives::SharedArchives(std::string dir, ::tools::ContextLogger& logger, ::tools::TimeSource& time,
                               std::int64_t max_open, std::chrono::steady_clock::duration idle_limit,
                               std::chrono::steady_clock::duration sweep_every)
    : dir_(std::move(dir)), logger_(logger), max_open_(max_open), idle_limit_(idle_limit) {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);  // a failure shows at the first request
  if (sweep_every > std::chrono::steady_clock::duration::zero()) {
    sweeper_ = std::jthread([this, &time, sweep_every](std::stop_token stop) {
      // Shared with the timer, which may still be running when this thread ends.
      struct Wake {
        std::mutex mu;
        std::condition_variable_any cv;
        bool due = false;
      };
      const auto wake = std::make_shared<Wake>();
      while (!stop.stop_requested()) {
        Sweep();
        std::unique_lock lk(wake->mu);
        wake->due = false;
        // The sweep itself stays on this thread: it reads the folder, which the
        // timers must never wait for.
        const auto timer = time.After(sweep_every, [wake] {
          {
            std::lock_guard due_lk(wake->mu);
            wake->due = true;
          }
          wake->cv.notify_all();
        });
        (void)wake->cv.wait(lk, stop, [&] { return wake->due; });  // or woken early to stop
        lk.unlock();
        (void)time.Cancel(timer);  // false when it is what woke this thread
      }
    });
  }
}

SharedArchives::~SharedArchives() = default;

::tools::Result<std::int64_t> SharedArchives::Count() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return ::tools::Fail(PathError("open", dir_, errno));
  }
  std::int64_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() == 40 && name.ends_with(".zip") && IsArchiveId(name.substr(0, 36))) ++n;
  }
  ::closedir(d);
  return n;
}

::tools::Result<std::string> SharedArchives::Create(const ::tools::Context&) {
  const auto failed = [](const Error& err) {
    return ::tools::Fail(::tools::Wrap(err, "export_tools ZipArchivesManager CreateArchive Create failed"));
  };
  if (max_open_ > 0) {
    auto n = Count();
    if (!n) return failed(n.error());
    if (*n >= max_open_) return ::tools::Fail(TooManyArchives(max_open_));
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);  // if it went; a failure shows below
  for (;;) {
    const std::string id = NewArchiveId();
    const std::string index_path = dir_ + "/" + id + ".idx";
    const std::string data_path = dir_ + "/" + id + ".zip";
    // The index first: an archive whose data file exists always has one.
    Fd index(OpenRetrying(index_path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (index.get() < 0) {
      if (errno == EEXIST) continue;
      return failed(PathError("open", index_path, errno));
    }
    Error err = WriteAllAt(index.get(), kIndexMagic, 0, index_path);
    if (!err) err = Sync(index.get(), index_path);
    if (err) {
      ::unlink(index_path.c_str());
      return failed(err);
    }
    Fd data(OpenRetrying(data_path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    if (data.get() < 0) {
      const int e = errno;
      ::unlink(index_path.c_str());
      if (e == EEXIST) continue;
      return failed(PathError("open", data_path, e));
    }
    // The new names survive a crash of the host too. A file system that
    // cannot sync a folder still has them.
    if (Fd folder(OpenRetrying(dir_, O_RDONLY | O_DIRECTORY)); folder.get() >= 0) (void)::fsync(folder.get());
    return id;
  }
}

::tools::Result<std::unique_ptr<SharedArchives::Locked>> SharedArchives::Open(const std::string& id,
                                                                              std::string_view op) const {
  const auto failed = [op](const Error& err) {
    return ::tools::Fail(::tools::Wrap(err, ::tools::Sprintf("export_tools ZipArchivesManager %s Open failed", op)));
  };
  // Ids come from the request's path: anything else would name other files.
  if (!IsArchiveId(id)) return ::tools::Fail(ErrArchiveNotExist);
  auto a = std::make_unique<Locked>();
  a->data_path = dir_ + "/" + id + ".zip";
  a->index_path = dir_ + "/" + id + ".idx";

  Fd data(OpenRetrying(a->data_path, O_RDWR));
  if (data.get() < 0) {
    if (errno == ENOENT) return ::tools::Fail(ErrArchiveNotExist);
    return failed(PathError("open", a->data_path, errno));
  }
  auto locked = TryLock(data.get(), a->data_path);
  if (!locked) return failed(locked.error());
  if (!*locked || !StillNamed(data.get(), a->data_path)) return ::tools::Fail(ErrArchiveNotExist);
  a->data = std::make_unique<ArchiveFile>(std::move(data), a->data_path);

  a->index = Fd(OpenRetrying(a->index_path, O_RDWR));
  if (a->index.get() < 0) {
    // Only a creation or a removal that died half-way leaves a data file
    // without its index; neither is an archive anyone was given.
    if (errno == ENOENT) return ::tools::Fail(ErrArchiveNotExist);
    return failed(PathError("open", a->index_path, errno));
  }
  auto bytes = ReadWhole(a->index.get(), a->index_path);
  if (!bytes) return failed(bytes.error());
  if (!ParseIndex(*bytes, a->dir, a->index_size)) return ::tools::Fail(ErrArchiveNotExist);

  // What a request that did not finish left behind goes: a record cut short
  // in the index, bytes past the committed entries in the data.
  struct stat st {};
  if (::fstat(a->data->fd(), &st) != 0) return failed(PathError("stat", a->data_path, errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < a->dir.end)
    return failed(Error::New(::tools::Sprintf("%s: %d bytes, shorter than its committed entries (%d bytes)",
                                              a->data_path, size, a->dir.end)));
  if (size > a->dir.end)
    if (Error err = Truncate(a->data->fd(), a->dir.end, a->data_path)) return failed(err);
  if (bytes->size() > a->index_size)
    if (Error err = Truncate(a->index.get(), a->index_size, a->index_path)) return failed(err);
  return a;
}

Error SharedArchives::Do(const ::tools::Context& ctx, const std::string& id, const Step& step) {
  auto a = Open(id, "DoForArchive");
  if (!a) return a.error();
  Locked& arch = **a;
  ZipWriter zip(*arch.data, arch.dir.end);
  if (Error err = step(ctx, zip)) {
    arch.Rollback();
    return ::tools::Wrap(err, "export_tools ZipArchivesManager DoForArchive cb failed");
  }
  // The commit: the page's bytes reach stable storage, then its records are
  // appended to the index and reach it too. Until the last sync returns the
  // page is not in the archive; a failure cuts what it added.
  Error err = zip.Finish();
  if (!err && !zip.Finished().empty()) {
    std::string records;
    for (const auto& e : zip.Finished()) records += IndexRecord(e);
    err = Sync(arch.data->fd(), arch.data_path);
    if (!err) err = WriteAllAt(arch.index.get(), records, arch.index_size, arch.index_path);
    if (!err) err = Sync(arch.index.get(), arch.index_path);
    if (err) (void)Truncate(arch.index.get(), arch.index_size, arch.index_path);  // as for the data
  }
  if (err) {
    arch.Rollback();
    return ::tools::Wrap(err, "export_tools ZipArchivesManager DoForArchive Commit failed");
  }
  return {};
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> SharedArchives::Finish(const ::tools::Context& ctx,
                                                                             const std::string& id) {
  auto a = Open(id, "FinishArchive");
  if (!a) return ::tools::Fail(a.error());
  Locked& arch = **a;
  if (Error err = WriteZipEnd(*arch.data, arch.dir)) {
    arch.Rollback();
    return ::tools::Fail(::tools::Wrap(err, "export_tools ZipArchivesManager FinishArchive Close failed"));
  }
  // The end of the archive for every replica: a request that opens it from
  // now on finds no file, one that opened it already finds it gone once it
  // has the lock.
  if (::unlink(arch.data_path.c_str()) != 0) {
    Error err = PathError("remove", arch.data_path, errno);
    arch.Rollback();
    return ::tools::Fail(::tools::Wrap(err, "export_tools ZipArchivesManager FinishArchive Remove failed"));
  }
  if (::unlink(arch.index_path.c_str()) != 0)
    logger_.ErrorfWithCtx(ctx, "export_tools ZipArchivesManager FinishArchive Remove failed: %v (left to the sweep)",
                          PathError("remove", arch.index_path, errno));
  if (auto pos = arch.data->Seek(0, SEEK_SET); !pos)
    return ::tools::Fail(::tools::Wrap(pos.error(), "export_tools ZipArchivesManager FinishArchive Seek failed"));
  return std::unique_ptr<::tools::ReadCloser>(std::move(arch.data));
}

void SharedArchives::Sweep() {
  const auto ctx = ::tools::Context::Background();
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  } else {
    if (errno != ENOENT)
      logger_.ErrorfWithCtx(ctx, "export_tools ZipArchivesManager Sweep failed: %v", PathError("open", dir_, errno));
    return;
  }
  const auto now = std::chrono::system_clock::now();
  const auto idle = std::chrono::duration_cast<std::chrono::system_clock::duration>(idle_limit_);
  for (const std::string& name : names) {
    if (name.size() != 40 || !IsArchiveId(std::string_view(name).substr(0, 36))) continue;
    const std::string id = name.substr(0, 36);
    const std::string data_path = dir_ + "/" + id + ".zip";
    const std::string index_path = dir_ + "/" + id + ".idx";
    struct stat st {};
    if (name.ends_with(".idx")) {
      // An index whose archive has gone (or never came).
      if (::stat(data_path.c_str(), &st) == 0 || errno != ENOENT) continue;
      if (::stat(index_path.c_str(), &st) != 0 || now - MTime(st) < kLeftoverGrace) continue;
      if (::unlink(index_path.c_str()) == 0)
        logger_.InfofWithCtx(ctx, "export_tools ZipArchivesManager removed %s, left without its archive", index_path);
      continue;
    }
    if (!name.ends_with(".zip")) continue;
    if (::stat(data_path.c_str(), &st) != 0 || now - MTime(st) < idle) continue;
    Fd fd(OpenRetrying(data_path, O_RDWR));
    if (fd.get() < 0) continue;
    auto locked = TryLock(fd.get(), data_path);
    if (!locked || !*locked || !StillNamed(fd.get(), data_path)) continue;  // in use, or gone
    // A page may have been committed between the look and the lock.
    if (::fstat(fd.get(), &st) != 0 || now - MTime(st) < idle) continue;
    if (::unlink(data_path.c_str()) != 0) {
      logger_.ErrorfWithCtx(ctx, "export_tools ZipArchivesManager Sweep failed: %v",
                            PathError("remove", data_path, errno));
      continue;
    }
    (void)::unlink(index_path.c_str());  // what is left goes with the next sweep
    logger_.WarningfWithCtx(ctx, "export_tools ZipArchivesManager archive %s removed: untouched for %v", id,
                            idle_limit_);
  }
}

}  // namespace internal::export_tools
