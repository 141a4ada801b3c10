#include "internal/export-tools/tmp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include "tools/text/format.hpp"
#include "tools/logging/logger.hpp"

namespace internal::export_tools {

using ::tools::Error;

Error PathError(std::string_view op, const std::string& path, int e) {
  std::string msg = std::error_code(e, std::generic_category()).message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z')
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return Error::New(std::string(op) + " " + path + ": " + msg);
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

::tools::Result<std::int64_t> SeekFd(int fd, std::int64_t offset, int whence, const std::string& path) {
  const off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (pos < 0) return ::tools::Fail(PathError("seek", path, errno));
  return static_cast<std::int64_t>(pos);
}

namespace tmp_file_detail {

struct Removals {
  struct Pending {
    ::tools::Context ctx;
    std::string path;
    ::tools::TimeSource::TimerId timer = 0;
  };

  Removals(::tools::ContextLogger& l, ::tools::TimeSource& t) : logger(l), time(t) {}

  // Unlinks and reports, without mu. On the timer thread (`relay` set) the
  // lines go through the log relay: a logger that waits must never hold up
  // timers. A closing owner and the service's destructor report in their own
  // thread, before the logger they were given can go away.
  void Remove(const Pending& p, bool relay) {
    std::string line;
    ::tools::Level level = ::tools::Level::kInfo;
    if (::unlink(p.path.c_str()) != 0) {
      level = ::tools::Level::kError;
      line = ::tools::Sprintf("use_case - CreateTmpFile Remove failed: %v", PathError("remove", p.path, errno));
    } else {
      line = ::tools::VJoinln({"use_case - CreateTmpFile deleted file:", p.path});
    }
    if (relay) {
      ::tools::LogRelay::Global().Log(&logger, p.ctx, level, std::move(line));
    } else if (logger.Enabled(level)) {
      logger.LogWithCtx(p.ctx, level, std::move(line));
    }
  }

  // When the file is closed before its time: takes the name out of the timer's
  // hands and removes it now, on the caller's thread.
  void RemoveNow(std::uint64_t key) {
    Pending p;
    {
      std::lock_guard lk(mu);
      if (closed) return;  // the service's destructor has removed it
      auto node = pending.extract(key);
      if (node.empty()) return;  // the timer came first
      p = std::move(node.mapped());
    }
    time.Cancel(p.timer);
    Remove(p, false);
  }

  std::mutex mu;
  ::tools::ContextLogger& logger;
  ::tools::TimeSource& time;
  bool closed = false;  // set by the service's destructor
  std::uint64_t next_key = 0;
  std::map<std::uint64_t, Pending> pending;
};

}  // namespace tmp_file_detail

namespace {

using tmp_file_detail::Removals;

class OsTmpFile final : public TmpFile, public ::tools::FileStream {
 public:
  int Fd() const override { return fd_; }

  OsTmpFile(int fd, std::string name, std::shared_ptr<Removals> removals, std::uint64_t key)
      : fd_(fd), name_(std::move(name)), removals_(std::move(removals)), key_(key) {}
  ~OsTmpFile() override {
    if (fd_ >= 0) ::close(fd_);
    ForgetName();
  }
  OsTmpFile(const OsTmpFile&) = delete;
  OsTmpFile& operator=(const OsTmpFile&) = delete;

  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (fd_ < 0) return ::tools::Fail(Closed("read"));
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return ::tools::Fail(PathError("read", name_, errno));
    }
  }

  Error Write(std::string_view data) override {
    if (fd_ < 0) return Closed("write");
    return WriteAll(fd_, data, name_);
  }

  ::tools::Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    if (fd_ < 0) return ::tools::Fail(Closed("seek"));
    return SeekFd(fd_, offset, whence, name_);
  }

  Error Close() override {
    if (fd_ < 0) return {};
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is released even when close reports an error; retrying
    // could close a descriptor another thread has just been given.
    const int rc = ::close(fd);
    const int e = errno;
    ForgetName();
    if (rc != 0) return PathError("close", name_, e);
    return {};
  }

  const std::string& Name() const override { return name_; }

 private:
  Error Closed(std::string_view op) const {
    return Error::New(std::string(op) + " " + name_ + ": file already closed");
  }

  // No one reads the file again: keeping its name until the timer fires would
  // only hold disk space no one can use.
  void ForgetName() {
    if (auto r = std::move(removals_)) r->RemoveNow(key_);
  }

  int fd_;
  const std::string name_;
  std::shared_ptr<Removals> removals_;
  const std::uint64_t key_;
};

std::string NextRandom() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(static_cast<std::uint32_t>(rng()));
}

std::string TmpDir(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

}  // namespace

TmpFiles::TmpFiles(std::string dir, ::tools::ContextLogger& logger, ::tools::TimeSource& time,
                   std::chrono::steady_clock::duration lifetime)
    : dir_(std::move(dir)), time_(time), lifetime_(lifetime), removals_(std::make_shared<Removals>(logger, time)) {}

TmpFiles::~TmpFiles() {
  std::map<std::uint64_t, Removals::Pending> left;
  {
    std::lock_guard lk(removals_->mu);
    removals_->closed = true;
    left.swap(removals_->pending);
  }
  for (auto& [key, p] : left) {
    time_.Cancel(p.timer);
    removals_->Remove(p, false);
  }
}

::tools::Result<std::unique_ptr<TmpFile>> TmpFiles::CreateTmpFile(const ::tools::Context& ctx) {
  const std::string dir = TmpDir(dir_);
  const std::string prefix = dir.back() == '/' ? dir : dir + "/";
  int fd = -1;
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = prefix + NextRandom();
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EEXIST && attempt < 10000) continue;
    Error err = e == EEXIST ? PathError("createtemp", prefix + "*", e) : PathError("open", path, e);
    return ::tools::Fail(::tools::Wrap(err, "use_case - CreateTmpFile CreateTemp failed"));
  }

  std::uint64_t key;
  {
    std::lock_guard lk(removals_->mu);
    key = ++removals_->next_key;
    removals_->pending.emplace(key, Removals::Pending{ctx, path});
  }
  auto id = time_.After(lifetime_, [r = removals_, key] {
    Removals::Pending p;
    {
      std::lock_guard lk(r->mu);
      if (r->closed) return;
      auto it = r->pending.find(key);
      if (it == r->pending.end()) return;
      p = std::move(it->second);
      r->pending.erase(it);
    }
    r->Remove(p, true);
  });
  {
    std::lock_guard lk(removals_->mu);
    if (auto it = removals_->pending.find(key); it != removals_->pending.end())
      it->second.timer = id;
  }
  return std::make_unique<OsTmpFile>(fd, path, removals_, key);
}

}  // namespace internal::export_tools
