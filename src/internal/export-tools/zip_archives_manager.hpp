#pragma once
// The archives that are open between the requests of an archive export: created,
// filled one page per request, then downloaded.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/export-tools/shared_archives.hpp"
#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/zip_writer.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/logging/logger.hpp"
#include "tools/concurrency/time_source.hpp"

namespace internal::export_tools {

// One archive open in this process: its temporary file, which holds its
// finished entries and nothing more, and their central directory records.
struct ZipInfo {
  std::unique_ptr<TmpFile> file;
  ZipDirectory dir;
};

// How long an archive may stay open without a request working on it.
inline constexpr std::chrono::hours kArchiveIdleLimit{1};
// The most archives open at once, by default: each one open in the process
// holds a file descriptor, and the descriptors the connections need must stay.
inline constexpr std::int64_t kDefaultMaxOpenArchives = 256;
// How often a replica looks through the shared folder for idle archives.
inline constexpr std::chrono::minutes kSharedSweepInterval{5};

struct ArchiveOptions {
  // The folder every replica of the service mounts (path.shared_archives);
  // empty keeps the archives in this process.
  std::string shared_dir = {};
  // The most archives open at once (export.max_open_archives): in this
  // process, or in the shared folder (every replica's together); 0 for no bound.
  std::int64_t max_open = kDefaultMaxOpenArchives;
  std::chrono::steady_clock::duration idle_limit = kArchiveIdleLimit;
  std::chrono::steady_clock::duration sweep_interval = kSharedSweepInterval;
};

// Registry of open archives by id (a random version 4 UUID, 36 lower-case
// characters). Only one request works on an archive at a time: any other
// request for it fails at once with ErrArchiveNotExist instead of waiting.
// Each page is finished (its entry complete in the file) before DoForArchive
// returns; between requests an archive holds no compressor state.
//
// In this process (no shared folder): while a step runs the archive is out of
// the registry. A failed page ends the archive. Archive files are temporary
// files, whose names go five minutes after creation (the open descriptor
// keeps them). An archive left untouched (no page added, not downloaded) for
// the idle limit is dropped on the timer thread of `time`: its file is closed, which
// gives its disk space back, and the removal is logged at warning level as
// "export_tools ZipArchivesManager archive <id> removed: untouched for
// <idle_limit>" with the context of the last request that used it.
//
// In a shared folder (SharedArchives): any replica serves any archive, pages
// answered are durable, a failed page leaves the archive as it was, and every
// replica sweeps the folder for idle archives.
//
// Past the bound of open archives, CreateArchive fails with TooManyArchives
// (503) and nothing else changes.
//
// Thread-safe; requests for different archives run in parallel. tmp, logger
// and time must outlive the manager; destroying it closes the archives open in the
// process (shared ones stay in their folder).
class ZipArchivesManager {
 public:
  using Step = std::function<::tools::Error(const ::tools::Context& ctx, ZipWriter& zip)>;

  ZipArchivesManager(TmpFileCreator& tmp, ::tools::ContextLogger& logger, ::tools::TimeSource& time,
                     ArchiveOptions options = {});
  ~ZipArchivesManager();
  ZipArchivesManager(const ZipArchivesManager&) = delete;
  ZipArchivesManager& operator=(const ZipArchivesManager&) = delete;

  // Registers a new, empty archive and returns its id. Errors: TooManyArchives
  // past the bound; the temporary file's, wrapped in "export_tools
  // ZipArchivesManager CreateArchive CreateTmpFile failed" (in the process),
  // or the folder's (see SharedArchives::Create). Throws when no randomness
  // is available.
  ::tools::Result<std::string> CreateArchive(const ::tools::Context& ctx);

  // Runs step on the archive, then finishes the entries it started. Errors:
  // ErrArchiveNotExist itself when the id is unknown or busy; the step's error
  // wrapped in "export_tools ZipArchivesManager DoForArchive cb failed", the
  // failure to finish the entry in "... DoForArchive Commit failed". In the
  // process a failure drops the archive and closes its file, so that later
  // requests for the id get ErrArchiveNotExist; in a shared folder the
  // archive stays as it was before the step.
  ::tools::Error DoForArchive(const ::tools::Context& ctx, const std::string& id, const Step& step);

  // Finishes the archive and hands over its file, positioned at the start; the
  // caller closes it. The id is unknown from then on. Errors: ErrArchiveNotExist
  // itself when the id is unknown or busy; otherwise wrapped in "export_tools
  // ZipArchivesManager FinishArchive Close failed" or "... Seek failed" (in the
  // process the archive is dropped; see SharedArchives::Finish for a folder).
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> FinishArchive(const ::tools::Context& ctx,
                                                                      const std::string& id);

  // The shared folder's store, or null when archives live in the process.
  SharedArchives* Shared() { return shared_.get(); }

 private:
  struct Registry;

  // Read and delete in one step.
  std::unique_ptr<ZipInfo> Take(const std::string& id);
  // Stores the archive (again), its idle time starting now.
  void Put(const ::tools::Context& ctx, const std::string& id, std::unique_ptr<ZipInfo> info);
  // An archive taken out is not coming back.
  void Dropped();

  TmpFileCreator& tmp_;
  ::tools::TimeSource& time_;
  const std::int64_t max_open_;
  // Shared with the expiry timers, which may fire while the manager goes away.
  std::shared_ptr<Registry> activeArchives_;
  std::unique_ptr<SharedArchives> shared_;
};

}  // namespace internal::export_tools
