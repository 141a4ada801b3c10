#pragma once
// The on-disk queue of log records waiting for the broker: append-only segment
// files in one folder, and a checkpoint of the position up to which the broker
// has confirmed them.
//
//   <dir>/lock                      held (flock) by the process using the spool
//   <dir>/<20-digit number>.seg     records, in order over the segment numbers
//   <dir>/checkpoint                "<segment> <offset>\n": everything before is confirmed
//
// A record is framed as its length (u32, little-endian), the CRC-32 of the
// length field and the bytes (u32, little-endian), then the bytes. A torn or corrupt tail (the
// process died mid-write, the disk filled up) is cut off when the spool is
// opened; a corrupt record in the middle ends its segment.
//
// The spool holds at most `max_bytes` (kMaxBytes by default); past it the
// oldest segments are deleted, records waiting in them included, and Append
// reports how many records went. Records are never fsync'ed: a crash of the
// process loses nothing, a crash of the machine may lose the last seconds;
// the checkpoint may lag, so a restart can send some records twice.
//
// Damage done from outside while the spool is open (a cleaner of the
// temporary folder deleting a segment, a segment cut short) costs only the
// records of that segment: Read skips it at once and TakeLoss counts them.
//
// The folders of one log path are "<base>" and "<base>.<N>" (N = 1, 2, ...,
// no upper bound): a process takes the first one no live process holds
// (OpenFirstFree), and a folder whose process ended is found by Folders and
// shipped by whoever opens it. The lock is a flock on <dir>/lock, so it ends
// with the process that holds it, however that process ends.
//
// Not thread-safe: the owner serialises every call.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tools/errors/error.hpp"

namespace tools::logging::hooks {

// Open fails with an error wrapping this one when another live process (or
// another Spool of this one) holds the folder.
inline const Error kSpoolHeld = Error::New("held by another process");

class Spool {
 public:
  // The bound in bytes of all segment files together: about 3 million typical
  // records, or some minutes of a busy service's logging without a broker.
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 30;
  // A new segment is started once the current one holds this many bytes.
  static constexpr std::uint64_t kSegmentBytes = std::uint64_t{16} << 20;
  // A longer record is refused by Append (and read as corruption).
  static constexpr std::uint32_t kMaxRecordBytes = 64u << 20;
  static constexpr std::size_t kFrameBytes = 8;

  struct Limits {
    std::uint64_t max_bytes = kMaxBytes;
    std::uint64_t segment_bytes = kSegmentBytes;
  };

  // A place in the spool: a byte offset in a segment.
  struct Position {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    friend auto operator<=>(const Position&, const Position&) = default;
  };

  // One record read back, with the position right after it.
  struct Record {
    std::string body;
    Position next;
  };

  // What one Append did with the records it was given.
  struct Appended {
    // Records of the call dealt with, from the front: written, or refused for
    // their size. On a write error the rest (from this index on) are not in
    // the spool, and the caller still holds them.
    std::size_t records = 0;
    // Of those, refused as longer than kMaxRecordBytes (lost: count them).
    std::uint64_t too_large = 0;
    // Older records deleted to stay within the bound.
    std::uint64_t evicted = 0;
  };

  // Records lost to damage done from outside (see Read).
  struct Loss {
    std::uint64_t records = 0;
    Error why;  // names the last damaged segment
  };

  // Opens the spool in `dir`, creating the folder (owner-only) when missing,
  // and takes its lock. Fails when another process holds the lock (an error
  // wrapping kSpoolHeld), or the folder cannot be made or read. Records a
  // previous run left after its checkpoint come first.
  static Result<std::unique_ptr<Spool>> Open(const std::filesystem::path& dir, Limits limits);
  static Result<std::unique_ptr<Spool>> Open(const std::filesystem::path& dir) { return Open(dir, Limits{}); }
  // Opens the first of "<base>", "<base>.1", "<base>.2", ... that no live
  // process holds (existing folders first, then a new one). Fails only when
  // every existing folder is held or unusable and a new one cannot be made:
  // the error of that last attempt.
  static Result<std::unique_ptr<Spool>> OpenFirstFree(const std::filesystem::path& base, Limits limits);
  static Result<std::unique_ptr<Spool>> OpenFirstFree(const std::filesystem::path& base) {
    return OpenFirstFree(base, Limits{});
  }
  // Opens an existing folder as Open does, but never creates one: for
  // shipping what another process left.
  static Result<std::unique_ptr<Spool>> OpenExisting(const std::filesystem::path& dir, Limits limits);
  // The existing spool folders of `base`: "<base>" first, then "<base>.<N>"
  // by N; held or not.
  static std::vector<std::filesystem::path> Folders(const std::filesystem::path& base);
  // Deletes the spool's files and its folder (left when it holds files of
  // someone else's), then releases the lock. For a folder whose records are
  // all confirmed; the lock is held until its files are gone, so no other
  // process opens it half-deleted.
  [[nodiscard]] static Error Discard(std::unique_ptr<Spool> spool);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends the records in order, with one write per segment they fill.
  // Records longer than kMaxRecordBytes are refused and counted in
  // `out.too_large`. Fails on a write error (a full disk): the first
  // `out.records` records are then in the spool (or refused), the rest not.
  // `out` is filled either way.
  [[nodiscard]] Error Append(std::span<const std::string> records, Appended& out);

  // Reads records from `from` on until about `max_bytes` of them (at least
  // one), appending them to `out`. Returns the position after the last one
  // read: `from` itself when nothing is there. A position the bound dropped
  // reads from the oldest segment left. A segment that is missing, shorter
  // than the spool wrote it, or corrupt in the middle is skipped at once:
  // what it held past the read position is counted in TakeLoss (exactly
  // when this process wrote or checked the segment, else estimated from its
  // size) and, for the segment appended to, appends go to a new one. Fails
  // only on a read error, which a later call may not meet again.
  Result<Position> Read(Position from, std::size_t max_bytes, std::vector<Record>& out);
  // The records lost to damage since the last call.
  Loss TakeLoss();

  // Everything before `pos` is confirmed: segments wholly before it are
  // deleted, and the checkpoint file is written when `write_checkpoint`.
  [[nodiscard]] Error Confirm(Position pos, bool write_checkpoint);

  Position Checkpoint() const { return confirmed_; }
  Position End() const;
  // The oldest position still held (where a dropped position reads from).
  Position Begin() const;
  // Bytes in segment files not yet confirmed.
  std::uint64_t PendingBytes() const;
  const std::filesystem::path& Dir() const { return dir_; }
  const Limits& GetLimits() const { return limits_; }

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::uint64_t bytes = 0;
    // Records in it; exact when `counted` (written by this process, or
    // checked when opened).
    std::uint64_t records = 0;
    bool counted = false;
    // Written by this process, or checked whole when opened: its records'
    // checksums need no second look when read back.
    bool checked = false;
  };

  Spool(std::filesystem::path dir, Limits limits, int lock_fd);
  static Result<std::unique_ptr<Spool>> OpenImpl(const std::filesystem::path& dir, Limits limits, bool create);
  [[nodiscard]] Error Load();
  [[nodiscard]] Error OpenForAppend(std::uint64_t number, std::uint64_t size);
  // The valid length of a segment (where its last whole record ends) and the
  // records before it.
  Result<std::pair<std::uint64_t, std::uint64_t>> ValidLength(std::uint64_t number, std::uint64_t size) const;
  // Records in a segment from `offset` on (for the count of dropped ones).
  std::uint64_t CountRecords(std::uint64_t number, std::uint64_t offset) const;
  std::uint64_t DropOldest();
  // Gives up the rest of a damaged segment from `from` on: counts what it
  // held in loss_ and, for the segment appended to, moves appends to a new
  // one. Returns where reading goes on.
  Position SkipDamaged(std::deque<Segment>::iterator it, Position from, const std::string& what);
  [[nodiscard]] Error WriteCheckpoint();
  std::filesystem::path SegmentPath(std::uint64_t number) const;
  // A read descriptor for the segment (cached for the one read last).
  int ReadFd(std::uint64_t number);

  std::filesystem::path dir_;
  Limits limits_;
  int lock_fd_ = -1;
  int write_fd_ = -1;             // -1: the next Append starts a new segment
  std::deque<Segment> segments_;  // oldest first; the last is the one appended to
  std::uint64_t total_bytes_ = 0;
  Position confirmed_;
  Position written_checkpoint_;
  int read_fd_ = -1;
  std::uint64_t read_segment_ = 0;
  // Where the last Read ended, and how many records of that segment lie
  // before it: the count of what a damaged segment held past it.
  Position cursor_;
  std::optional<std::uint64_t> cursor_records_;
  // Framed bytes and records seen (written or read): the mean record size
  // that estimates what a damaged segment of unknown count held.
  std::uint64_t seen_bytes_ = 0;
  std::uint64_t seen_records_ = 0;
  Loss loss_;
  std::string scratch_;
};

}  // namespace tools::logging::hooks
