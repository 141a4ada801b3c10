#pragma once
// Archives kept in a folder that every replica of the service mounts, so that
// any replica can add a page to an archive or download it, whichever created
// it, and archives outlive the processes that work on them.
//
// Per archive, in the folder:
//   <id>.zip  the archive's finished entries (local header and data each),
//             possibly followed by the garbage of a page that did not finish;
//   <id>.idx  the central directory records of the committed entries, each
//             with the offset where that entry ends, checksummed.
// A page is committed once its record is durably appended to <id>.idx, after
// its bytes in <id>.zip were synced: until then it is not in the archive. A
// request cuts what lies past the last committed entry before it works on an
// archive. One request per archive at a time, across processes and hosts: it
// holds an open file description lock (fcntl F_OFD_SETLK) on <id>.zip, taken
// without waiting; the file system drops it when the holder's file is closed,
// its process included. Nothing is kept open between requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/export-tools/zip_writer.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/logging/logger.hpp"
#include "tools/concurrency/time_source.hpp"

namespace internal::export_tools {

// A new archive id: a random version 4 UUID, 36 lower-case characters. Throws
// when the system has no randomness to give.
std::string NewArchiveId();
// Whether id has that form (and so names no other file of the folder).
bool IsArchiveId(std::string_view id);

// The archives of one shared folder. Thread-safe; requests for different
// archives run in parallel. logger and time must outlive the store.
class SharedArchives {
 public:
  using Step = std::function<::tools::Error(const ::tools::Context& ctx, ZipWriter& zip)>;

  // dir: the folder (created when missing). max_open: the most archives the
  // folder may hold (all replicas' together); 0 for no bound. An archive whose
  // data file has not changed for idle_limit is removed by Sweep, which runs on
  // a thread of the store at once and then sweep_every (on the clock of time)
  // after each sweep ends (none when zero).
  SharedArchives(std::string dir, ::tools::ContextLogger& logger, ::tools::TimeSource& time, std::int64_t max_open,
                 std::chrono::steady_clock::duration idle_limit, std::chrono::steady_clock::duration sweep_every);
  // Stops and joins the sweeping thread.
  ~SharedArchives();
  SharedArchives(const SharedArchives&) = delete;
  SharedArchives& operator=(const SharedArchives&) = delete;

  // A new, empty archive's id. Errors: TooManyArchives() when the folder
  // holds max_open archives; file errors wrapped in "export_tools
  // ZipArchivesManager CreateArchive Create failed".
  ::tools::Result<std::string> Create(const ::tools::Context& ctx);

  // Runs step on the archive, then finishes and commits what it wrote.
  // Errors: ErrArchiveNotExist itself when the id names no archive, or one
  // another request (of any replica) works on; else the step's error wrapped
  // in "export_tools ZipArchivesManager DoForArchive cb failed", or the
  // failure to finish or commit in "... DoForArchive Commit failed", or to
  // open in "... DoForArchive Open failed". On any failure nothing of the
  // step is in the archive, which stays as it was.
  ::tools::Error Do(const ::tools::Context& ctx, const std::string& id, const Step& step);

  // Ends the archive for every replica (its names are gone from the folder
  // when this returns) and hands over the finished zip, positioned at its
  // start; its space is given back when the caller closes it. Errors:
  // ErrArchiveNotExist itself as for Do; "export_tools ZipArchivesManager
  // FinishArchive <step> failed" with step Open, Close (writing the central
  // directory), Remove or Seek; the archive stays when the failure comes
  // before its names are removed.
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> Finish(const ::tools::Context& ctx, const std::string& id);

  // One pass over the folder: removes the archives untouched for idle_limit
  // that no request works on (logged at warning level as "export_tools
  // ZipArchivesManager archive <id> removed: untouched for <idle_limit>"), and
  // index files left without their archive for a minute (by a download or a
  // creation that died half-way). Failures are logged at error level.
  void Sweep();

  // The archives the folder holds.
  ::tools::Result<std::int64_t> Count() const;

  const std::string& Dir() const { return dir_; }

 private:
  struct Locked;
  ::tools::Result<std::unique_ptr<Locked>> Open(const std::string& id, std::string_view op) const;

  const std::string dir_;
  ::tools::ContextLogger& logger_;
  const std::int64_t max_open_;
  const std::chrono::steady_clock::duration idle_limit_;
  std::jthread sweeper_;  // last: stopped and joined before the rest goes
};

// The answer when no more archives may be opened: 503 "too many open
// archives", with the bound in its cause.
::tools::Error TooManyArchives(std::int64_t max_open);

}  // namespace internal::export_tools
