/*
 * Keeps half-written zip archives between requests in a map by id, guarded by a mutex. A request
 * removes its archive with Take, works on it with the mutex free, and returns it through Put,
 * which arms a new idle timer under a new generation number. Expire removes an archive still
 * stored under the generation its timer was armed for. Open archives are counted apart from the
 * map, because one in use is out of the map yet still holds its file. With a shared folder set,
 * creation, pages and downloads go to SharedArchives.
 */
#include "internal/export-tools/zip_archives_manager.hpp"

#include <cstdio>

#include "internal/plugin-use-case/errors.hpp"
#include "tools/text/format.hpp"

namespace internal::export_tools {

struct ZipArchivesManager::Registry {
  struct Entry {
    std::unique_ptr<ZipInfo> info;
    ::tools::Context ctx;          // of the last request that used the archive
    std::uint64_t generation = 0;  // tells a stale expiry timer from the current one
    ::tools::TimeSource::TimerId timer = 0;
  };

  Registry(::tools::ContextLogger& l, std::chrono::steady_clock::duration idle) : logger(l), idle_limit(idle) {}

  // On the timer thread: drops the archive if it is still registered under the
  // same timer (a request since then would have re-armed it).
  static void Expire(const std::weak_ptr<Registry>& weak, const std::string& id, std::uint64_t generation) {
    auto r = weak.lock();
    if (!r) return;
    // Declared outside the locked block, so that the file is closed and the removal logged after
    // mu is released.
    Entry gone;
    {
      std::lock_guard lk(r->mu);
      auto it = r->map.find(id);
      // Example: creation stores generation 1 and a page stores the archive again as 2. The timer
      // armed for 1 finds 2 here and leaves the archive alone.
      if (r->closed || it == r->map.end() || it->second.generation != generation) return;
      gone = std::move(it->second);
      r->map.erase(it);
      // Done by hand under the lock already held: Dropped would lock mu again, and belongs to a
      // manager that may be gone.
      --r->open;
    }
    gone.info.reset();  // closes the file
    // Through the relay: a logger that waits must never hold up the timers.
    ::tools::LogRelay::Global().Log(
        &r->logger, gone.ctx, ::tools::Level::kWarning,
        ::tools::Sprintf("export_tools ZipArchivesManager archive %s removed: untouched for %v", id, r->idle_limit));
  }

  std::mutex mu;
  std::unordered_map<std::string, Entry> map;
  std::int64_t open = 0;  // archives created and not yet dropped or downloaded
  bool closed = false;
  std::uint64_t generations = 0;
  ::tools::ContextLogger& logger;
  const std::chrono::steady_clock::duration idle_limit;
};

ZipArchivesManager::ZipArchivesManager(TmpFileCreator& tmp, ::tools::ContextLogger& logger, ::tools::TimeSource& time,
                                       ArchiveOptions options)
    : tmp_(tmp),
      time_(time),
      max_open_(options.max_open),
      activeArchives_(std::make_shared<Registry>(logger, options.idle_limit)) {
  if (!options.shared_dir.empty())
    shared_ = std::make_unique<SharedArchives>(options.shared_dir, logger, time, options.max_open, options.idle_limit,
                                               options.sweep_interval);
}

ZipArchivesManager::~ZipArchivesManager() {
  // Receives the entries so that timers are cancelled and files closed without holding mu, which a
  // running Expire needs.
  std::unordered_map<std::string, Registry::Entry> left;
  {
    std::lock_guard lk(activeArchives_->mu);
    activeArchives_->closed = true;
    left.swap(activeArchives_->map);
  }
  for (auto& [id, e] : left) time_.Cancel(e.timer);
  // Records of expiries already queued name this manager's logger.
  ::tools::LogRelay::Global().Flush();
}

::tools::Result<std::string> ZipArchivesManager::CreateArchive(const ::tools::Context& ctx) {
  if (shared_) return shared_->Create(ctx);
  {
    std::lock_guard lk(activeArchives_->mu);
    if (max_open_ > 0 && activeArchives_->open >= max_open_) return ::tools::Fail(TooManyArchives(max_open_));
    ++activeArchives_->open;  // counted before its file is made, so that the bound holds under a burst
  }
  auto file = tmp_.CreateTmpFile(ctx);
  if (!file) {
    // Gives back the place counted above, or each failed file would lower the bound by one for
    // good.
    Dropped();
    return ::tools::Fail(::tools::Wrap(
        file.error(), "export_tools ZipArchivesManager CreateArchive CreateTmpFile failed"));
  }
  auto info = std::make_unique<ZipInfo>();
  info->file = std::move(*file);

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
  if (shared_) return shared_->Do(ctx, id, step);
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return plugin_use_case::ErrArchiveNotExist;
  ZipWriter zip(*info->file, info->dir.end);
  if (::tools::Error err = step(ctx, zip)) {
    Dropped();  // info and its file go here
    return ::tools::Wrap(err, "export_tools ZipArchivesManager DoForArchive cb failed");
  }
  if (::tools::Error err = zip.Finish()) {
    Dropped();
    return ::tools::Wrap(err, "export_tools ZipArchivesManager DoForArchive Commit failed");
  }
  // The directory learns of the new entries once Finish has succeeded, so it lists whole entries
  // only.
  for (const auto& e : zip.Finished()) info->dir.Add(e);
  Put(ctx, id, std::move(info));
  return {};
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> ZipArchivesManager::FinishArchive(const ::tools::Context& ctx,
                                                                                        const std::string& id) {
  if (shared_) return shared_->Finish(ctx, id);
  std::unique_ptr<ZipInfo> info = Take(id);
  if (!info) return ::tools::Fail(plugin_use_case::ErrArchiveNotExist);
  // Its descriptor is the caller's from here on, or goes with it now.
  Dropped();
  if (::tools::Error err = WriteZipEnd(*info->file, info->dir))
    return ::tools::Fail(::tools::Wrap(err, "export_tools ZipArchivesManager FinishArchive Close failed"));
  // Writing the end leaves the position behind the last record, while the caller reads from the
  // first byte.
  if (auto pos = info->file->Seek(0, SEEK_SET); !pos)
    return ::tools::Fail(
        ::tools::Wrap(pos.error(), "export_tools ZipArchivesManager FinishArchive Seek failed"));
  return std::unique_ptr<::tools::ReadCloser>(std::move(info->file));
}

void ZipArchivesManager::Dropped() {
  std::lock_guard lk(activeArchives_->mu);
  --activeArchives_->open;
}

std::unique_ptr<ZipInfo> ZipArchivesManager::Take(const std::string& id) {
  Registry::Entry e;
  {
    std::lock_guard lk(activeArchives_->mu);
    // Finding and removing under one lock lets a single request win the archive; a second one gets
    // an empty node, hence null.
    auto node = activeArchives_->map.extract(id);
    if (node.empty()) return nullptr;
    e = std::move(node.mapped());
  }
  // If the timer has already fired, cancelling comes too late, but Expire then finds no entry or a
  // newer generation.
  time_.Cancel(e.timer);
  return std::move(e.info);
}

void ZipArchivesManager::Put(const ::tools::Context& ctx, const std::string& id, std::unique_ptr<ZipInfo> info) {
  Registry& r = *activeArchives_;
  std::uint64_t generation;
  {
    std::lock_guard lk(r.mu);
    generation = ++r.generations;
    // Stored before the timer is armed, so that even a very short limit finds the entry. The timer
    // id stays 0 until the second lock below.
    r.map[id] = Registry::Entry{std::move(info), ctx, generation, 0};
  }
  // The weak pointer keeps a pending timer from holding the registry alive after the manager has
  // gone.
  auto timer = time_.After(r.idle_limit, [weak = std::weak_ptr<Registry>(activeArchives_), id, generation] {
    Registry::Expire(weak, id, generation);
  });
  std::lock_guard lk(r.mu);
  // Between the two locks another request may have taken the archive or stored it anew; this timer
  // id must not overwrite that newer entry's.
  if (auto it = r.map.find(id); it != r.map.end() && it->second.generation == generation) it->second.timer = timer;
}

}  // namespace internal::export_tools
