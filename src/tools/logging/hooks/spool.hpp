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
// Not thread-safe: the owner serialises every call.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tools/error.hpp"

namespace tools::logging::hooks {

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

  // Opens the spool in `dir`, creating the folder (owner-only) when missing,
  // and takes its lock. Fails when another process holds the lock, or the
  // folder cannot be made or read. Records a previous run left after its
  // checkpoint come first.
  static Result<std::unique_ptr<Spool>> Open(const std::filesystem::path& dir, Limits limits);
  static Result<std::unique_ptr<Spool>> Open(const std::filesystem::path& dir) { return Open(dir, Limits{}); }
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends the records in order with one write. Returns how many older
  // records were dropped to stay within the bound. Fails on a write error (a
  // full disk): the records of this call are then not in the spool.
  Result<std::uint64_t> Append(std::span<const std::string> records);

  // Reads records from `from` on until about `max_bytes` of them (at least
  // one), appending them to `out`. Returns the position after the last one
  // read: `from` itself when nothing is there. A position the bound dropped
  // reads from the oldest segment left.
  Result<Position> Read(Position from, std::size_t max_bytes, std::vector<Record>& out);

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

 private:
  struct Segment {
    std::uint64_t number = 0;
    std::uint64_t bytes = 0;
    // Written by this process, or checked whole when opened: its records'
    // checksums need no second look when read back.
    bool checked = false;
  };

  Spool(std::filesystem::path dir, Limits limits, int lock_fd);
  [[nodiscard]] Error Load();
  [[nodiscard]] Error OpenForAppend(std::uint64_t number, std::uint64_t size);
  // The valid length of a segment: where its last whole record ends.
  Result<std::uint64_t> ValidLength(std::uint64_t number, std::uint64_t size) const;
  // Records in a segment from `offset` on (for the count of dropped ones).
  std::uint64_t CountRecords(std::uint64_t number, std::uint64_t offset) const;
  std::uint64_t DropOldest();
  [[nodiscard]] Error WriteCheckpoint();
  std::filesystem::path SegmentPath(std::uint64_t number) const;
  // A read descriptor for the segment (cached for the one read last).
  int ReadFd(std::uint64_t number);

  std::filesystem::path dir_;
  Limits limits_;
  int lock_fd_ = -1;
  int write_fd_ = -1;
  std::deque<Segment> segments_;  // oldest first; the last is the one appended to
  std::uint64_t total_bytes_ = 0;
  Position confirmed_;
  Position written_checkpoint_;
  int read_fd_ = -1;
  std::uint64_t read_segment_ = 0;
  std::string scratch_;
};

}  // namespace tools::logging::hooks
