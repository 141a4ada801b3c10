#include "tools/logging/hooks/spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "tools/format.hpp"

namespace tools::logging::hooks {

namespace fs = std::filesystem;

namespace {

Error SysError(std::string what) {
  return Error::New(std::move(what) + ": " + std::strerror(errno));
}

// Over the length field too: a zero-filled tail (a file extended but never
// written, after a machine crash) then fails the check instead of reading as
// empty records.
std::uint32_t Crc(std::string_view bytes) {
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  const unsigned char len[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  uLong crc = ::crc32(0, len, 4);
  return static_cast<std::uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void PutU32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

std::uint32_t GetU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return std::uint32_t{u[0]} | std::uint32_t{u[1]} << 8 | std::uint32_t{u[2]} << 16 | std::uint32_t{u[3]} << 24;
}

// A segment's number from its file name, or nullopt for any other file.
std::optional<std::uint64_t> SegmentNumber(const fs::path& p) {
  const std::string name = p.filename().string();
  if (name.size() != 24 || !name.ends_with(".seg")) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 20, n);
  if (ec != std::errc() || end != name.data() + 20) return std::nullopt;
  return n;
}

// pread until `n` bytes or the end of the file.
Result<std::size_t> ReadAt(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read a log spool segment"));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

Error WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write the log spool");
    }
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return {};
}

}  // namespace

Spool::Spool(fs::path dir, Limits limits, int lock_fd) : dir_(std::move(dir)), limits_(limits), lock_fd_(lock_fd) {}

Spool::~Spool() {
  if (confirmed_ != written_checkpoint_) (void)WriteCheckpoint();  // best effort: a lagging checkpoint only resends
  if (write_fd_ >= 0) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

Result<std::unique_ptr<Spool>> Spool::Open(const fs::path& dir, Limits limits) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Error::New(Sprintf("create the log spool folder %s: %s", dir.string(), ec.message())));
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // records may hold user data
  const int lock_fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) return Fail(SysError("open the log spool lock " + (dir / "lock").string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    Error err = SysError("lock the log spool " + dir.string());
    ::close(lock_fd);
    return Fail(err);
  }
  std::unique_ptr<Spool> s(new Spool(dir, limits, lock_fd));
  if (Error err = s->Load()) return Fail(err);
  return s;
}

fs::path Spool::SegmentPath(std::uint64_t number) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(number));
  return dir_ / name;
}

Error Spool::Load() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> found;  // number, size
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto n = SegmentNumber(it->path())) {
      std::error_code size_ec;
      const auto size = fs::file_size(it->path(), size_ec);
      if (!size_ec) found.emplace_back(*n, size);
    }
  }
  if (ec) return Error::New(Sprintf("read the log spool folder %s: %s", dir_.string(), ec.message()));
  std::sort(found.begin(), found.end());
  const std::uint64_t last_found = found.empty() ? 0 : found.back().first;

  // The checkpoint: "<segment> <offset>"; missing or unreadable means nothing
  // was confirmed, so everything left is sent again.
  {
    std::ifstream in(dir_ / "checkpoint");
    Position p;
    // A checkpoint past every segment (a damaged file) is not trusted: it
    // would make every record count as confirmed.
    if (in >> p.segment >> p.offset && p.segment <= last_found + 1) confirmed_ = p;
  }
  for (auto& [number, size] : found) {
    if (number < confirmed_.segment) {
      fs::remove(SegmentPath(number), ec);  // confirmed before the last run ended
      continue;
    }
    segments_.push_back({number, size, false});
  }
  if (segments_.empty()) {
    const std::uint64_t next = std::max<std::uint64_t>(confirmed_.segment, 1);
    confirmed_ = {next, 0};
    written_checkpoint_ = {};
    return OpenForAppend(next, 0);
  }
  if (confirmed_.segment < segments_.front().number) confirmed_ = {segments_.front().number, 0};
  // Only the last segment can end in a torn record: the others were closed
  // after a whole one.
  auto& last = segments_.back();
  auto valid = ValidLength(last.number, last.bytes);
  if (!valid) return valid.error();
  if (*valid != last.bytes) {
    if (::truncate(SegmentPath(last.number).c_str(), static_cast<off_t>(*valid)) != 0)
      return SysError("cut a torn record off the log spool");
    last.bytes = *valid;
  }
  last.checked = true;
  for (const auto& s : segments_) total_bytes_ += s.bytes;
  if (confirmed_.segment == last.number) confirmed_.offset = std::min(confirmed_.offset, last.bytes);
  written_checkpoint_ = confirmed_;
  return OpenForAppend(last.number, last.bytes);
}

Error Spool::OpenForAppend(std::uint64_t number, std::uint64_t size) {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = ::open(SegmentPath(number).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (write_fd_ < 0) return SysError("open a log spool segment");
  if (segments_.empty() || segments_.back().number != number) segments_.push_back({number, size, true});
  return {};
}

Result<std::uint64_t> Spool::ValidLength(std::uint64_t number, std::uint64_t size) const {
  const int fd = ::open(SegmentPath(number).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open a log spool segment"));
  std::uint64_t off = 0;
  std::string body;
  char head[kFrameBytes];
  while (off + kFrameBytes <= size) {
    auto got = ReadAt(fd, head, kFrameBytes, off);
    if (!got || *got != kFrameBytes) break;
    const std::uint32_t len = GetU32(head);
    if (len > kMaxRecordBytes || off + kFrameBytes + len > size) break;
    body.resize(len);
    auto b = ReadAt(fd, body.data(), len, off + kFrameBytes);
    if (!b || *b != len || Crc(body) != GetU32(head + 4)) break;
    off += kFrameBytes + len;
  }
  ::close(fd);
  return off;
}

std::uint64_t Spool::CountRecords(std::uint64_t number, std::uint64_t offset) const {
  const int fd = ::open(SegmentPath(number).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uint64_t n = 0;
  char head[kFrameBytes];
  for (;;) {
    auto got = ReadAt(fd, head, kFrameBytes, offset);
    if (!got || *got != kFrameBytes) break;
    const std::uint32_t len = GetU32(head);
    if (len > kMaxRecordBytes) break;
    offset += kFrameBytes + len;
    ++n;
  }
  ::close(fd);
  return n;
}

Result<std::uint64_t> Spool::Append(std::span<const std::string> records) {
  std::uint64_t dropped = 0;
  std::size_t i = 0;
  while (i < records.size()) {
    if (segments_.back().bytes >= limits_.segment_bytes) {
      if (Error err = OpenForAppend(segments_.back().number + 1, 0)) return Fail(err);
    }
    Segment& seg = segments_.back();
    // The records that fit this segment go out with one write.
    scratch_.clear();
    for (; i < records.size() && (scratch_.empty() || seg.bytes + scratch_.size() < limits_.segment_bytes); ++i) {
      const std::string& r = records[i];
      if (r.size() > kMaxRecordBytes) continue;  // cannot be framed; never produced by the logger
      PutU32(scratch_, static_cast<std::uint32_t>(r.size()));
      PutU32(scratch_, Crc(r));
      scratch_ += r;
    }
    if (Error err = WriteAllFd(write_fd_, scratch_)) {
      // A partial write (a full disk) would leave a torn record in the middle:
      // cut the segment back to where it was.
      if (::ftruncate(write_fd_, static_cast<off_t>(seg.bytes)) != 0) {
        // Still torn: later records go to a new segment, and reading stops at
        // the torn one as at any corrupt record.
        (void)OpenForAppend(seg.number + 1, 0);
      }
      return Fail(err);
    }
    seg.bytes += scratch_.size();
    total_bytes_ += scratch_.size();
    while (total_bytes_ > limits_.max_bytes && segments_.size() > 1) dropped += DropOldest();
  }
  if (scratch_.capacity() > (4u << 20)) std::string().swap(scratch_);
  return dropped;
}

std::uint64_t Spool::DropOldest() {
  const Segment old = segments_.front();
  const std::uint64_t from = confirmed_.segment == old.number ? confirmed_.offset : 0;
  const std::uint64_t lost = confirmed_.segment > old.number ? 0 : CountRecords(old.number, from);
  std::error_code ec;
  fs::remove(SegmentPath(old.number), ec);
  if (read_fd_ >= 0 && read_segment_ == old.number) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  segments_.pop_front();
  total_bytes_ -= old.bytes;
  if (confirmed_ < Position{segments_.front().number, 0}) confirmed_ = {segments_.front().number, 0};
  return lost;
}

int Spool::ReadFd(std::uint64_t number) {
  if (read_fd_ >= 0 && read_segment_ == number) return read_fd_;
  if (read_fd_ >= 0) ::close(read_fd_);
  read_fd_ = ::open(SegmentPath(number).c_str(), O_RDONLY | O_CLOEXEC);
  read_segment_ = number;
  return read_fd_;
}

Result<Spool::Position> Spool::Read(Position from, std::size_t max_bytes, std::vector<Record>& out) {
  from = std::max(from, Begin());
  std::size_t taken = 0;
  while (taken < max_bytes) {
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const Segment& s) { return s.number >= from.segment; });
    if (it == segments_.end()) break;
    const bool last = std::next(it) == segments_.end();
    if (it->number != from.segment) from = {it->number, 0};
    if (from.offset >= it->bytes) {
      if (last) break;
      from = {std::next(it)->number, 0};
      continue;
    }
    const int fd = ReadFd(from.segment);
    if (fd < 0) {
      // A segment gone from under the spool (a cleaner of the temporary
      // folder): what it held is lost, the rest still ships.
      if (last) return Fail(SysError("open a log spool segment"));
      from = {std::next(it)->number, 0};
      continue;
    }
    const std::uint64_t want =
        std::min<std::uint64_t>(std::max<std::size_t>(max_bytes - taken, 64 << 10), it->bytes - from.offset);
    std::string buf(want, '\0');
    auto got = ReadAt(fd, buf.data(), buf.size(), from.offset);
    if (!got) return Fail(got.error());
    buf.resize(*got);
    std::size_t pos = 0;
    bool corrupt = false;
    while (pos + kFrameBytes <= buf.size()) {
      const std::uint32_t len = GetU32(buf.data() + pos);
      const std::uint32_t crc = GetU32(buf.data() + pos + 4);
      if (len > kMaxRecordBytes || from.offset + pos + kFrameBytes + len > it->bytes) {
        corrupt = true;
        break;
      }
      std::string body;
      if (pos + kFrameBytes + len <= buf.size()) {
        body.assign(buf.data() + pos + kFrameBytes, len);
      } else if (pos == 0) {
        // One record larger than the buffer: read it whole.
        body.assign(len, '\0');
        auto b = ReadAt(fd, body.data(), len, from.offset + kFrameBytes);
        if (!b) return Fail(b.error());
        if (*b != len) {
          corrupt = true;
          break;
        }
      } else {
        break;  // the rest in the next read
      }
      if (!it->checked && Crc(body) != crc) {
        corrupt = true;
        break;
      }
      pos += kFrameBytes + len;
      out.push_back({std::move(body), {from.segment, from.offset + pos}});
    }
    from.offset += pos;
    taken += pos;
    if (corrupt) {
      // Nothing after a corrupt record in this segment can be trusted.
      if (last) {
        total_bytes_ -= it->bytes - from.offset;
        it->bytes = from.offset;
        if (Error err = OpenForAppend(it->number + 1, 0)) return Fail(err);  // later appends must be readable
        break;
      }
      from = {std::next(it)->number, 0};
      continue;
    }
    if (pos == 0) break;  // the file is shorter than known: nothing more to read now
  }
  return from;
}

Error Spool::Confirm(Position pos, bool write_checkpoint) {
  if (pos > confirmed_) confirmed_ = std::min(pos, End());
  // Segments wholly before the confirmed position are done; the one appended
  // to always stays.
  while (segments_.size() > 1 && segments_.front().number < confirmed_.segment) {
    std::error_code ec;
    fs::remove(SegmentPath(segments_.front().number), ec);
    if (read_fd_ >= 0 && read_segment_ == segments_.front().number) {
      ::close(read_fd_);
      read_fd_ = -1;
    }
    total_bytes_ -= segments_.front().bytes;
    segments_.pop_front();
  }
  if (write_checkpoint && confirmed_ != written_checkpoint_) return WriteCheckpoint();
  return {};
}

Error Spool::WriteCheckpoint() {
  const fs::path tmp = dir_ / "checkpoint.tmp";
  const std::string text = std::to_string(confirmed_.segment) + " " + std::to_string(confirmed_.offset) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("write the log spool checkpoint");
  Error err = WriteAllFd(fd, text);
  ::close(fd);
  if (err) return err;
  if (::rename(tmp.c_str(), (dir_ / "checkpoint").c_str()) != 0) return SysError("write the log spool checkpoint");
  written_checkpoint_ = confirmed_;
  return {};
}

Spool::Position Spool::End() const { return {segments_.back().number, segments_.back().bytes}; }

Spool::Position Spool::Begin() const { return std::max(confirmed_, Position{segments_.front().number, 0}); }

std::uint64_t Spool::PendingBytes() const {
  std::uint64_t n = 0;
  for (const auto& s : segments_) {
    if (s.number < confirmed_.segment) continue;
    n += s.bytes - (s.number == confirmed_.segment ? std::min(confirmed_.offset, s.bytes) : 0);
  }
  return n;
}

}  // namespace tools::logging::hooks
