#pragma once
// The archives that are open between the requests of an archive export: created,
// filled one page per request, then downloaded.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/zip_writer.hpp"
#include "tools/context.hpp"
#include "tools/io.hpp"
#include "tools/logger.hpp"

namespace internal::export_tools {

// One open archive.
struct ZipInfo {
  std::unique_ptr<TmpFile> file;          // receives the archive
  std::unique_ptr<ZipWriter> zipArchive;  // writes into file; destroyed first
};

// How long an archive may stay registered without a request working on it.
inline constexpr std::chrono::hours kArchiveIdleLimit{1};

// Registry of open archives by id (a random version 4 UUID, 36 lower-case
// characters). Only one request works on an archive at a time: while a step runs
// the archive is out of the registry, and any other request for it fails at once
// with ErrArchiveNotExist instead of waiting.
//
// An archive left untouched (no page added, not downloaded) for `idle_limit` is
// dropped on the timer thread: its file is closed, which gives its disk space
// back, and the removal is logged at warning level as "export_tools
// ZipArchivesManager archive <id> removed: untouched for <idle_limit>" with the
// context of the last request that used it. Later requests for it get
// ErrArchiveNotExist.
//
// Thread-safe; requests for different archives run in parallel. tmp and logger
// must outlive the manager; destroying it closes the archives still open.
class ZipArchivesManager {
 public:
  using Step = std::function<::tools::Error(const ::tools::Context& ctx, ZipWriter& zip)>;

  ZipArchivesManager(TmpFileCreator& tmp, ::tools::ContextLogger& logger,
                     std::chrono::steady_clock::duration idle_limit = kArchiveIdleLimit);
  ~ZipArchivesManager();
  ZipArchivesManager(const ZipArchivesManager&) = delete;
  ZipArchivesManager& operator=(const ZipArchivesManager&) = delete;

  // Registers a new, empty archive in a new temporary file and returns its id.
  // Errors: the temporary file's, wrapped in "export_tools ZipArchivesManager
  // CreateArchive CreateTmpFile failed". Throws when no randomness is available.
  ::tools::Result<std::string> CreateArchive(const ::tools::Context& ctx);

  // Runs step on the archive. Errors: ErrArchiveNotExist itself when the id is
  // unknown or busy; the step's error wrapped in "export_tools ZipArchivesManager
  // DoForArchive cb failed", in which case the archive is dropped and its file
  // closed, so that later requests for the id get ErrArchiveNotExist.
  ::tools::Error DoForArchive(const ::tools::Context& ctx, const std::string& id, const Step& step);

  // Finishes the archive and hands over its file, positioned at the start; the
  // caller closes it. The id is unknown from then on. Errors: ErrArchiveNotExist
  // itself when the id is unknown or busy; otherwise wrapped in "export_tools
  // ZipArchivesManager FinishArchive Close failed" or "... Seek failed" (the
  // archive is dropped).
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> FinishArchive(const ::tools::Context& ctx,
                                                                      const std::string& id);

 private:
  struct Registry;

  // Read and delete in one step.
  std::unique_ptr<ZipInfo> Take(const std::string& id);
  // Stores the archive (again), its idle time starting now.
  void Put(const ::tools::Context& ctx, const std::string& id, std::unique_ptr<ZipInfo> info);

  TmpFileCreator& tmp_;
  // Shared with the expiry timers, which may fire while the manager goes away.
  std::shared_ptr<Registry> activeArchives_;
};

}  // namespace internal::export_tools
