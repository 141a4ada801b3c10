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
#include <utility>

#include "tools/text/format.hpp"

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
  return OpenImpl(dir, limits, true);
}

Result<std::unique_ptr<Spool>> Spool::OpenExisting(const fs::path& dir, Limits limits) {
  return OpenImpl(dir, limits, false);
}

Result<std::unique_ptr<Spool>> Spool::OpenImpl(const fs::path& dir, Limits limits, bool create) {
  const fs::path lock_path = dir / "lock";
  // The last holder of a folder being discarded deletes its files while it
  // still holds the lock: a lock taken on that old file holds nothing, so the
  // file locked must still be the folder's; and a folder removed between its
  // making and the lock is made again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::error_code ec;
    if (create) {
      fs::create_directories(dir, ec);
      if (ec) return Fail(Error::New(Sprintf("create the log spool folder %s: %s", dir.string(), ec.message())));
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);  // records may hold user data
    } else if (!fs::is_directory(dir, ec)) {
      return Fail(Error::New(Sprintf("open the log spool folder %s: not a folder", dir.string())));
    }
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
      if (errno == ENOENT) continue;
      return Fail(SysError("open the log spool lock " + lock_path.string()));
    }
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      ::close(lock_fd);
      if (e == EWOULDBLOCK) return Fail(Wrap(kSpoolHeld, "lock the log spool " + dir.string()));
      errno = e;
      return Fail(SysError("lock the log spool " + dir.string()));
    }
    struct stat held = {};
    struct stat now = {};
    if (::fstat(lock_fd, &held) != 0 || ::stat(lock_path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(lock_fd);
      continue;
    }
    std::unique_ptr<Spool> s(new Spool(dir, limits, lock_fd));
    if (Error err = s->Load()) return Fail(err);
    return s;
  }
  return Fail(Wrap(kSpoolHeld, "lock the log spool " + dir.string() + " (being removed)"));
}

Result<std::unique_ptr<Spool>> Spool::OpenFirstFree(const fs::path& base, Limits limits) {
  for (std::uint64_t n = 0;; ++n) {
    const fs::path dir = n == 0 ? base : fs::path(base.string() + "." + std::to_string(n));
    std::error_code ec;
    const bool existed = fs::exists(dir, ec);
    auto spool = Open(dir, limits);
    if (spool) return spool;
    // Past the existing folders: a new one that cannot be made means no
    // later name can be made either.
    if (!existed && !Is(spool.error(), kSpoolHeld)) return spool;
  }
}

std::vector<fs::path> Spool::Folders(const fs::path& base) {
  const std::string name = base.filename().string();
  const fs::path parent = base.has_parent_path() ? base.parent_path() : fs::path(".");
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::uint64_t n = 0;
    if (entry != name) {
      // "<name>.<N>", N a decimal number from 1 without leading zeros.
      if (entry.size() <= name.size() + 1 || !entry.starts_with(name) || entry[name.size()] != '.' ||
          entry[name.size() + 1] == '0')
        continue;
      const char* first = entry.data() + name.size() + 1;
      const char* last = entry.data() + entry.size();
      auto [end_of_number, err] = std::from_chars(first, last, n);
      if (err != std::errc() || end_of_number != last) continue;
    }
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    found.emplace_back(n, it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> out;
  for (auto& [n, path] : found) out.push_back(std::move(path));
  return out;
}

Error Spool::Discard(std::unique_ptr<Spool> s) {
  if (s->write_fd_ >= 0) ::close(s->write_fd_);
  if (s->read_fd_ >= 0) ::close(s->read_fd_);
  s->write_fd_ = s->read_fd_ = -1;
  s->written_checkpoint_ = s->confirmed_;  // nothing is left to write at destruction
  std::error_code ec;
  std::vector<fs::path> segments;
  for (fs::directory_iterator it(s->dir_, ec), end; !ec && it != end; it.increment(ec))
    if (SegmentNumber(it->path())) segments.push_back(it->path());
  if (ec) return Error::New(Sprintf("read the log spool folder %s: %s", s->dir_.string(), ec.message()));
  // Segments first: a folder whose segments could not all go keeps its lock
  // file and checkpoint, and is opened again later like any other.
  for (const auto& p : segments) {
    fs::remove(p, ec);
    if (ec) return Error::New(Sprintf("remove %s: %s", p.string(), ec.message()));
  }
  fs::remove(s->dir_ / "checkpoint", ec);
  fs::remove(s->dir_ / "checkpoint.tmp", ec);
  fs::remove(s->dir_ / "lock", ec);
  // Left in place when it holds files of someone else's.
  fs::remove(s->dir_, ec);
  return {};  // the lock goes with `s`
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
    segments_.push_back({number, size, 0, false, false});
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
  if (valid->first != last.bytes) {
    if (::truncate(SegmentPath(last.number).c_str(), static_cast<off_t>(valid->first)) != 0)
      return SysError("cut a torn record off the log spool");
    last.bytes = valid->first;
  }
  last.records = valid->second;
  last.counted = true;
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
  if (segments_.empty() || segments_.back().number != number) segments_.push_back({number, size, 0, true, true});
  return {};
}

Result<std::pair<std::uint64_t, std::uint64_t>> Spool::ValidLength(std::uint64_t number, std::uint64_t size) const {
  const int fd = ::open(SegmentPath(number).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open a log spool segment"));
  std::uint64_t off = 0;
  std::uint64_t records = 0;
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
    ++records;
  }
  ::close(fd);
  return std::pair{off, records};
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

Error Spool::Append(std::span<const std::string> records, Appended& out) {
  out = {};
  // A segment deleted from outside while it is appended to would swallow
  // every later record unseen: they go to a new segment instead, and Read
  // counts what the deleted one held when it gets there.
  if (write_fd_ >= 0) {
    struct stat st {};
    if (::fstat(write_fd_, &st) == 0 && st.st_nlink == 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
  }
  std::size_t i = 0;
  while (i < records.size()) {
    if (write_fd_ < 0 || segments_.back().bytes >= limits_.segment_bytes) {
      if (Error err = OpenForAppend(segments_.back().number + 1, 0)) return err;
    }
    Segment& seg = segments_.back();
    // The records that fit this segment go out with one write.
    scratch_.clear();
    std::size_t j = i;
    std::uint64_t framed = 0;
    std::uint64_t too_large = 0;
    for (; j < records.size() && (scratch_.empty() || seg.bytes + scratch_.size() < limits_.segment_bytes); ++j) {
      const std::string& r = records[j];
      if (r.size() > kMaxRecordBytes) {  // cannot be framed
        ++too_large;
        continue;
      }
      PutU32(scratch_, static_cast<std::uint32_t>(r.size()));
      PutU32(scratch_, Crc(r));
      scratch_ += r;
      ++framed;
    }
    if (Error err = WriteAllFd(write_fd_, scratch_)) {
      // A partial write (a full disk) would leave a torn record in the middle:
      // cut the segment back to where it was.
      if (::ftruncate(write_fd_, static_cast<off_t>(seg.bytes)) != 0) {
        // Still torn: later records go to a new segment, and nothing reads
        // past the segment's known length.
        ::close(write_fd_);
        write_fd_ = -1;
      }
      return err;
    }
    seg.bytes += scratch_.size();
    seg.records += framed;
    total_bytes_ += scratch_.size();
    seen_bytes_ += scratch_.size();
    seen_records_ += framed;
    out.records = j;
    out.too_large += too_large;
    i = j;
    while (total_bytes_ > limits_.max_bytes && segments_.size() > 1) out.evicted += DropOldest();
  }
  if (scratch_.capacity() > (4u << 20)) std::string().swap(scratch_);
  return {};
}

std::uint64_t Spool::DropOldest() {
  const Segment old = segments_.front();
  const std::uint64_t from = confirmed_.segment == old.number ? confirmed_.offset : 0;
  std::uint64_t lost = 0;
  if (confirmed_.segment <= old.number) lost = from == 0 && old.counted ? old.records : CountRecords(old.number, from);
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

Spool::Position Spool::SkipDamaged(std::deque<Segment>::iterator it, Position from, const std::string& what) {
  const std::uint64_t left = it->bytes - from.offset;
  std::optional<std::uint64_t> before;  // records of the segment before `from`
  if (from.offset == 0) {
    before = 0;
  } else if (from == cursor_ && cursor_records_) {
    before = *cursor_records_;
  }
  std::uint64_t lost = 0;
  if (it->counted && before) {
    lost = it->records - std::min(*before, it->records);
  } else if (left > 0) {
    // Not known record by record (a segment an earlier run wrote): the
    // bytes lost over the mean size of a record seen so far.
    const std::uint64_t mean = seen_records_ > 0 ? std::max<std::uint64_t>(seen_bytes_ / seen_records_, 1) : left;
    lost = (left + mean - 1) / mean;
  }
  loss_.records += lost;
  loss_.why = Error::New(Sprintf("log spool segment %s %s", SegmentPath(it->number).string(), what));
  total_bytes_ -= left;
  it->bytes = from.offset;
  it->records = before.value_or(0);
  it->counted = before.has_value();
  if (read_fd_ >= 0 && read_segment_ == it->number) {
    ::close(read_fd_);
    read_fd_ = -1;
  }
  if (std::next(it) != segments_.end()) return {std::next(it)->number, 0};
  // Appends must go where they can be read.
  const std::uint64_t next = it->number + 1;
  if (Error err = OpenForAppend(next, 0)) {
    // write_fd_ is closed: the next Append makes the new segment, or fails with the reason.
    (void)err;
  }
  return {next, 0};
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
      if (errno != ENOENT) return Fail(SysError("open a log spool segment"));
      from = SkipDamaged(it, from, "is missing");
      continue;
    }
    // Records of this segment before `from`, when known.
    std::optional<std::uint64_t> before;
    if (from.offset == 0) {
      before = 0;
    } else if (from == cursor_) {
      before = cursor_records_;
    }
    const std::uint64_t want =
        std::min<std::uint64_t>(std::max<std::size_t>(max_bytes - taken, 64 << 10), it->bytes - from.offset);
    std::string buf(want, '\0');
    auto got = ReadAt(fd, buf.data(), buf.size(), from.offset);
    if (!got) return Fail(got.error());
    buf.resize(*got);
    std::size_t pos = 0;
    std::uint64_t n = 0;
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
      ++n;
      out.push_back({std::move(body), {from.segment, from.offset + pos}});
    }
    from.offset += pos;
    taken += pos;
    seen_bytes_ += pos;
    seen_records_ += n;
    cursor_ = from;
    cursor_records_ = before ? std::optional<std::uint64_t>(*before + n) : std::nullopt;
    if (corrupt || pos == 0) {
      // Nothing after a corrupt record in this segment can be trusted; and a
      // segment with less in it than the spool wrote was cut short from
      // outside: what is missing will not come.
      struct stat st {};
      const bool short_file = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < it->bytes;
      from = SkipDamaged(it, from,
                         short_file ? Sprintf("is shorter than the spool wrote it (%d of %d bytes)",
                                              static_cast<std::uint64_t>(st.st_size), it->bytes)
                                    : Sprintf("holds a corrupt record at offset %d", from.offset));
    }
  }
  return from;
}

Spool::Loss Spool::TakeLoss() {
  return std::exchange(loss_, {});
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
