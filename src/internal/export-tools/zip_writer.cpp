#include "internal/export-tools/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "internal/export-tools/compressed_out.hpp"
#include "tools/text/format.hpp"
#include "tools/text/utf8.hpp"

namespace internal::export_tools {
namespace {

using ::tools::Error;

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint16_t kZip64ExtraTag = 0x0001;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kUtf8NameFlag = 1u << 11;
// Unix host, format version 2.0. Info-ZIP unzip converts the names of entries
// made on MS-DOS from the OEM code page, which garbles UTF-8 names and makes
// it report the local and central names of a Zip64 entry as different.
constexpr std::uint16_t kVersionMadeBy = (3u << 8) | 20u;
constexpr std::uint16_t kVersionNeeded = 20;       // Deflate
constexpr std::uint16_t kVersionNeededZip64 = 45;  // Zip64 fields
// Regular file, rw-r--r--: with a Unix host the readers take the mode from
// here, and zero would extract files nobody may read.
constexpr std::uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::uint32_t kMax32 = 0xffffffffu;
constexpr std::uint16_t kMax16 = 0xffffu;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kLocalZip64ExtraSize = 20;  // tag, size, two 64-bit sizes

void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
std::uint32_t Clamp32(std::uint64_t v) {
  return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v);
}

// The general purpose flags' compression option bits: how hard Deflate tried
// (super fast, fast, maximum), as Info-ZIP and minizip set them.
constexpr std::uint16_t kLevelFlags = kZipDeflateLevel == 1   ? 6
                                      : kZipDeflateLevel == 2 ? 4
                                      : kZipDeflateLevel >= 8 ? 2
                                                              : 0;

// General purpose flags: the level's, and bit 11 when the name is UTF-8.
std::uint16_t FlagsFor(std::string_view name) {
  std::uint16_t flags = kLevelFlags;
  const bool non_ascii =
      std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (non_ascii && ::tools::utf8::Valid(name)) flags |= kUtf8NameFlag;
  return flags;
}

// The local header of an entry. Its Zip64 field is always there, since the
// size is not known when the entry starts: an entry that ends up at 4 GiB or
// more gets its 64-bit sizes there (and 0xffffffff in the 32-bit fields),
// smaller ones keep plain 32-bit sizes and a Zip64 field of zeros.
std::string LocalHeader(std::string_view name, std::uint16_t flags, const CompressedSums& sums) {
  const bool zip64 = sums.in >= kMax32 || sums.out >= kMax32;
  std::string h;
  h.reserve(kLocalHeaderSize + name.size() + kLocalZip64ExtraSize);
  Put32(h, kLocalHeaderSig);
  Put16(h, kVersionNeededZip64);
  Put16(h, flags);
  Put16(h, kMethodDeflate);
  Put16(h, 0);  // time
  Put16(h, 0);  // date
  Put32(h, sums.crc32);
  Put32(h, zip64 ? kMax32 : static_cast<std::uint32_t>(sums.out));
  Put32(h, zip64 ? kMax32 : static_cast<std::uint32_t>(sums.in));
  Put16(h, static_cast<std::uint16_t>(name.size()));
  Put16(h, static_cast<std::uint16_t>(kLocalZip64ExtraSize));
  h += name;
  Put16(h, kZip64ExtraTag);
  Put16(h, 16);
  Put64(h, zip64 ? sums.in : 0);
  Put64(h, zip64 ? sums.out : 0);
  return h;
}

// The central directory record: a Zip64 field only when a size or the
// offset does not fit in 32 bits, holding just those values.
std::string CentralRecord(std::string_view name, std::uint16_t flags, const CompressedSums& sums,
                          std::uint64_t offset) {
  std::string extra;
  if (sums.in >= kMax32) Put64(extra, sums.in);
  if (sums.out >= kMax32) Put64(extra, sums.out);
  if (offset >= kMax32) Put64(extra, offset);
  std::string r;
  r.reserve(46 + name.size() + 4 + extra.size());
  Put32(r, kCentralHeaderSig);
  Put16(r, kVersionMadeBy);
  Put16(r, extra.empty() ? kVersionNeeded : kVersionNeededZip64);
  Put16(r, flags);
  Put16(r, kMethodDeflate);
  Put16(r, 0);  // time
  Put16(r, 0);  // date
  Put32(r, sums.crc32);
  Put32(r, Clamp32(sums.out));
  Put32(r, Clamp32(sums.in));
  Put16(r, static_cast<std::uint16_t>(name.size()));
  Put16(r, static_cast<std::uint16_t>(extra.empty() ? 0 : 4 + extra.size()));
  Put16(r, 0);                  // comment length
  Put16(r, 0);                  // disk number
  Put16(r, sums.text ? 1 : 0);  // internal attributes: text
  Put32(r, kExternalAttributes);
  Put32(r, Clamp32(offset));
  r += name;
  if (!extra.empty()) {
    Put16(r, kZip64ExtraTag);
    Put16(r, static_cast<std::uint16_t>(extra.size()));
    r += extra;
  }
  return r;
}

class DeflateCompressor final : public EntryCompressor {
 public:
  explicit DeflateCompressor(Writer& out) : out_(out) {}
  ~DeflateCompressor() override {
    if (init_) deflateEnd(&z_);
  }
  DeflateCompressor(const DeflateCompressor&) = delete;
  DeflateCompressor& operator=(const DeflateCompressor&) = delete;

  Error Init(int level) {
    if (int rc = deflateInit2(&z_, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
      return Error::New(::tools::Sprintf("zip: deflate: cannot start (zlib error %d)", rc));
    init_ = true;
    Reset();
    return {};
  }

  Error Write(std::string_view data) override {
    if (err_) return err_;
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
    in_ += data.size();
    while (!data.empty()) {
      const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<uInt>::max());
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z_.avail_in = static_cast<uInt>(n);
      if (Error err = Run(Z_NO_FLUSH)) return err;
      data.remove_prefix(n);
    }
    return {};
  }

  ::tools::Result<CompressedSums> Finish() override {
    if (err_) return ::tools::Fail(err_);
    z_.next_in = nullptr;
    z_.avail_in = 0;
    if (Error err = Run(Z_FINISH)) return ::tools::Fail(err);
    if (Error err = Drain()) return ::tools::Fail(err);
    const CompressedSums sums{static_cast<std::uint32_t>(crc_), in_, out_.TakeCount(), z_.data_type == Z_TEXT};
    // The next stream keeps zlib's state and buffers: no allocation per entry.
    if (int rc = deflateReset(&z_); rc != Z_OK)
      return ::tools::Fail(err_ = Error::New(::tools::Sprintf("zip: deflate: cannot start again (zlib error %d)", rc)));
    crc_ = crc32_z(0, nullptr, 0);
    in_ = 0;
    return sums;
  }

 private:
  void Reset() {
    z_.next_out = out_.Buffer();
    z_.avail_out = static_cast<uInt>(CompressedOut::kSize);
  }
  // Hands the compressed bytes in the buffer to the sink.
  Error Drain() {
    if (Error err = out_.Hand(CompressedOut::kSize - z_.avail_out)) return err_ = err;
    Reset();
    return {};
  }
  // Deflates until the input is taken (and, with Z_FINISH, the stream ended).
  Error Run(int flush) {
    for (;;) {
      const int rc = deflate(&z_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return err_ = Error::New(::tools::Sprintf("zip: deflate: zlib error %d", rc));
      if (z_.avail_out == 0) {
        if (Error err = Drain()) return err;
        continue;
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_in == 0) return {};
      // Room left for output, yet neither done nor able to go on.
      if (rc == Z_BUF_ERROR) return err_ = Error::New("zip: deflate: no progress (zlib error -5)");
    }
  }

  CompressedOut out_;
  z_stream z_{};
  bool init_ = false;
  uLong crc_ = crc32_z(0, nullptr, 0);
  std::uint64_t in_ = 0;
  Error err_;
};

}  // namespace

::tools::Result<std::unique_ptr<EntryCompressor>> NewDeflateCompressor(Writer& out, int level) {
  auto c = std::make_unique<DeflateCompressor>(out);
  if (Error err = c->Init(level)) return ::tools::Fail(err);
  return std::unique_ptr<EntryCompressor>(std::move(c));
}

void ZipDirectory::Add(const ZipEntryRecord& e) {
  records += e.central;
  ++entries;
  end = e.end;
}

// The open entry: its data goes straight into the compressor.
struct ZipWriter::Entry final : Writer {
  Entry(ZipWriter& w, std::string n, std::uint64_t s) : zip(w), name(std::move(n)), flags(FlagsFor(name)), start(s) {}

  Error Write(std::string_view data) override {
    if (zip.err_) return zip.err_;
    if (Error err = compressor->Write(data)) return zip.Fail(err);
    return {};
  }

  ZipWriter& zip;
  const std::string name;
  const std::uint16_t flags;
  const std::uint64_t start;              // offset of the local header
  EntryCompressor* compressor = nullptr;  // the writer's
};

ZipWriter::ZipWriter(File& file, std::uint64_t start) : file_(file), pos_(start) {}

ZipWriter::~ZipWriter() = default;

Error ZipWriter::Fail(Error err) {
  if (!err_) err_ = std::move(err);
  return err_;
}

::tools::Result<Writer*> ZipWriter::Create(std::string_view name) {
  if (Error err = Finish()) return ::tools::Fail(err);
  if (name.find('\0') != std::string_view::npos)
    return ::tools::Fail(Error::New("zip: create entry: name contains a NUL byte"));
  if (name.size() > kMax16) return ::tools::Fail(Error::New("zip: create entry: name longer than 65535 bytes"));

  auto entry = std::make_unique<Entry>(*this, std::string(name), pos_);
  if (auto p = file_.Seek(static_cast<std::int64_t>(pos_), SEEK_SET); !p) return ::tools::Fail(Fail(p.error()));
  // The header's final form comes once the sizes are known; this one takes its place.
  if (Error err = file_.Write(LocalHeader(entry->name, entry->flags, {}))) return ::tools::Fail(Fail(err));
  if (!compressor_) compressor_ = NewIsalDeflateCompressor(file_);
  entry->compressor = compressor_.get();
  open_ = std::move(entry);
  return open_.get();
}

Error ZipWriter::Finish() {
  if (err_) return err_;
  if (!open_) return {};
  std::unique_ptr<Entry> e = std::move(open_);
  auto sums = e->compressor->Finish();
  if (!sums) return Fail(sums.error());
  const std::uint64_t data_start = e->start + kLocalHeaderSize + e->name.size() + kLocalZip64ExtraSize;
  const std::uint64_t end = data_start + sums->out;
  if (auto p = file_.Seek(static_cast<std::int64_t>(e->start), SEEK_SET); !p) return Fail(p.error());
  if (Error err = file_.Write(LocalHeader(e->name, e->flags, *sums))) return Fail(err);
  if (auto p = file_.Seek(static_cast<std::int64_t>(end), SEEK_SET); !p) return Fail(p.error());
  finished_.push_back({CentralRecord(e->name, e->flags, *sums, e->start), end});
  pos_ = end;
  return {};
}

Error WriteZipEnd(File& file, const ZipDirectory& dir) {
  const std::uint64_t offset = dir.end;
  const std::uint64_t size = dir.records.size();
  std::string tail;
  if (dir.entries >= kMax16 || size >= kMax32 || offset >= kMax32) {
    const std::uint64_t zip64_end = offset + size;
    Put32(tail, kZip64EndSig);
    Put64(tail, 44);  // size of the rest of this record
    Put16(tail, kVersionMadeBy);
    Put16(tail, kVersionNeededZip64);
    Put32(tail, 0);  // this disk
    Put32(tail, 0);  // disk of the central directory
    Put64(tail, dir.entries);
    Put64(tail, dir.entries);
    Put64(tail, size);
    Put64(tail, offset);
    Put32(tail, kZip64LocatorSig);
    Put32(tail, 0);  // disk of the Zip64 end record
    Put64(tail, zip64_end);
    Put32(tail, 1);  // disks
  }
  const std::uint16_t entries16 = dir.entries >= kMax16 ? kMax16 : static_cast<std::uint16_t>(dir.entries);
  Put32(tail, kEndSig);
  Put16(tail, 0);  // this disk
  Put16(tail, 0);  // disk of the central directory
  Put16(tail, entries16);
  Put16(tail, entries16);
  Put32(tail, Clamp32(size));
  Put32(tail, Clamp32(offset));
  Put16(tail, 0);  // comment length

  if (auto p = file.Seek(static_cast<std::int64_t>(offset), SEEK_SET); !p) return p.error();
  if (Error err = file.Write(dir.records)) return err;
  return file.Write(tail);
}

}  // namespace internal::export_tools
