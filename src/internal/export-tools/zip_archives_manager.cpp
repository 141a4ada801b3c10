#include "internal/export-tools/zip_archives_manager.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstdio>

#include "internal/plugin-use-case/errors.hpp"
#include "tools/format.hpp"
#include "tools/timer.hpp"

namespace internal::export_tools {
namespace {

std::string NewArchiveId() {
  // The generator is not thread-safe; one per thread. It throws when the system
  // has no randomness to give.
  thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

}  // namespace

struct ZipArchivesManager::Registry {
  struct Entry {
    std::unique_ptr<ZipInfo> info;
    ::tools::Context ctx;          // of the last request that used the archive
    std::uint64_t generation = 0;  // tells a stale expiry timer from the current one
    ::tools::TimerQueue::Id timer = 0;
  };

  Registry(::tools::ContextLogger& l, std::chrono::steady_clock::duration idle) : logger(l), idle_limit(idle) {}

  // On the timer thread: drops the archive if it is still registered under the
  // same timer (a request since then would have re-armed it).
  static void Expire(const std::weak_ptr<Registry>& weak, const std::string& id, std::uint64_t generation) {
    auto r = weak.lock();
    if (!r) return;
    Entry gone;
    {
      std::lock_guard lk(r->mu);
      auto it = r->map.find(id);
      if (r->closed || it == r->map.end() || it->second.generation != generation) return;
      gone = std::move(it->second);
      r->map.erase(it);
    }
    gone.info.reset();  // closes the zip writer, then the file
    // Through the relay: a logger that waits must never hold up the timers.
    ::tools::LogRelay::Global().Log(
        &r->logger, gone.ctx, ::tools::Level::kWarning,
        ::tools::Sprintf("export_tools ZipArchivesManager archive %s removed: untouched for %v", id, r->idle_limit));
  }

  std::mutex mu;
  std::unordered_map<std::string, Entry> map;
  bool closed = false;
  std::uint64_t generations = 0;
  ::tools::ContextLogger& logger;
  const std::chrono::steady_clock::duration idle_limit;
};

ZipArchivesManager::ZipArchivesManager(TmpFileCreator& tmp, ::tools::ContextLogger& logger,
                                       std::chrono::steady_clock::duration idle_limit)
    : tmp_(tmp), activeArchives_(std::make_shared<Registry>(logger, idle_limit)) {}

ZipArchivesManager::~ZipArchivesManager() {
  std::unordered_map<std::string, Registry::Entry> left;
  {
    std::lock_guard lk(activeArchives_->mu);
    activeArchives_->closed = true;
    left.swap(activeArchives_->map);
  }
  for (auto& [id, e] : left) ::tools::TimerQueue::Global().Cancel(e.timer);
  // Records of expiries already queued name this manager's logger.
  ::tools::LogRelay::Global().Flush();
}

::tools::Result<std::string> ZipArchivesManager::CreateArchive(const ::tools::Context& ctx) {
  auto file = tmp_.CreateTmpFile(ctx);
  if (!file)
    return ::tools::Fail(::tools::Wrap(
        file.error(), "export_tools ZipArchivesManager CreateArchive CreateTmpFile failed"));
  auto info = std::make_unique<ZipInfo>();
  info->file = std::move(*file);
  auto zip = ZipWriter::New(*info->file);
  if (!zip)
    return ::tools::Fail(::tools::Wrap(
        zip.error(), "export_tools ZipArchivesManager CreateArchive NewWriter failed"));
  info->zipArchive = std::move(*zip);

  for (;;) {
    std::string id = NewArchiveId();
    {
      std::lock_guard lk(activeArchives_->mu);
      if (activeArchives_->map.contains(id)) continue;
    }
    Put(ctx, id, std::move(info));
    return id;
  }
}

::tools::Error ZipArchivesManager::DoForArchive(const ::tools::Context& ctx, const std::string& id,
                                                const Step& step) {
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return plugin_use_case::ErrArchiveNotExist;
  if (::tools::Error err = step(ctx, *info->zipArchive))
    return ::tools::Wrap(
        err, "export_tools ZipArchivesManager DoForArchive cb failed");  // info dropped here
  Put(ctx, id, std::move(info));
  return {};
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> ZipArchivesManager::FinishArchive(
    const ::tools::Context&, const std::string& id) {
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return ::tools::Fail(plugin_use_case::ErrArchiveNotExist);
  if (::tools::Error err = info->zipArchive->Close())
    return ::tools::Fail(
        ::tools::Wrap(err, "export_tools ZipArchivesManager FinishArchive Close failed"));
  info->zipArchive.reset();
  if (auto pos = info->file->Seek(0, SEEK_SET); !pos)
    return ::tools::Fail(
        ::tools::Wrap(pos.error(), "export_tools ZipArchivesManager FinishArchive Seek failed"));
  return std::unique_ptr<::tools::ReadCloser>(std::move(info->file));
}

std::unique_ptr<ZipInfo> ZipArchivesManager::Take(const std::string& id) {
  Registry::Entry e;
  {
    std::lock_guard lk(activeArchives_->mu);
    auto node = activeArchives_->map.extract(id);
    if (node.empty()) return nullptr;
    e = std::move(node.mapped());
  }
  ::tools::TimerQueue::Global().Cancel(e.timer);
  return std::move(e.info);
}

void ZipArchivesManager::Put(const ::tools::Context& ctx, const std::string& id, std::unique_ptr<ZipInfo> info) {
  Registry& r = *activeArchives_;
  std::uint64_t generation;
  {
    std::lock_guard lk(r.mu);
    generation = ++r.generations;
    r.map[id] = Registry::Entry{std::move(info), ctx, generation, 0};
  }
  auto timer = ::tools::TimerQueue::Global().After(
      r.idle_limit, [weak = std::weak_ptr<Registry>(activeArchives_), id, generation] {
        Registry::Expire(weak, id, generation);
      });
  std::lock_guard lk(r.mu);
  if (auto it = r.map.find(id); it != r.map.end() && it->second.generation == generation) it->second.timer = timer;
}

}  // namespace internal::export_tools
