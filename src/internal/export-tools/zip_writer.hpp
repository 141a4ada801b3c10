#pragma once
// Zip archives written one complete entry at a time: once an entry is
// finished, its local header holds its CRC and sizes and its data is in the
// file, so nothing of it lives in memory but its central directory record.
// The central directory and the end records are written when the archive is.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/writer.hpp"
#include "tools/errors/error.hpp"

namespace internal::export_tools {

// Deflate level of the archives' entries: the fastest of zlib's, and the
// level of ISA-L's that compresses as much.
inline constexpr int kZipDeflateLevel = 1;

// What a compressor knows of the stream it compressed once it is finished.
struct CompressedSums {
  std::uint32_t crc32 = 0;  // CRC-32 (ISO 3309) of the uncompressed bytes
  std::uint64_t in = 0;     // uncompressed bytes
  std::uint64_t out = 0;    // compressed bytes handed to the sink
  bool text = false;        // the data looked like text to the compressor
};

// Turns one byte stream into raw Deflate data (RFC 1951: no zlib or gzip
// wrapper), the form zip entries store, handing the compressed bytes to its
// sink as they come. This is the seam of the archives' compression: a zip
// entry needs nothing of it but the bytes and the sums. Not thread-safe.
class EntryCompressor {
 public:
  virtual ~EntryCompressor() = default;
  // Compresses data. Errors are the sink's; after one, the stream is broken.
  virtual ::tools::Error Write(std::string_view data) = 0;
  // Ends the stream, hands the last bytes to the sink and returns the sums.
  // Then the compressor starts a new stream into the same sink: the next
  // Write is the first byte of the next entry.
  virtual ::tools::Result<CompressedSums> Finish() = 0;
};

// zlib's Deflate at `level` (window of 32 KiB, default memory level and
// strategy), writing to out in pieces of up to 128 KiB. out must outlive the
// compressor. Errors: zlib cannot allocate its state.
::tools::Result<std::unique_ptr<EntryCompressor>> NewDeflateCompressor(Writer& out, int level = kZipDeflateLevel);

// ISA-L's igzip at its level 1 (window of 32 KiB), writing to out in pieces of
// up to 128 KiB: the archives' compressor, about three times as fast as zlib's
// level 1 with output of about the same size. It holds about 360 KiB. The
// text flag follows zlib's rule over the stream's first 64 KiB. out must
// outlive the compressor.
std::unique_ptr<EntryCompressor> NewIsalDeflateCompressor(Writer& out);

// One finished entry as the central directory will hold it.
struct ZipEntryRecord {
  std::string central;    // its central directory record
  std::uint64_t end = 0;  // offset just past its data: where the next entry starts
};

// The finished entries of an archive, in order: all that is needed to end it.
struct ZipDirectory {
  std::string records;  // their central directory records, back to back
  std::uint64_t entries = 0;
  std::uint64_t end = 0;  // offset just past the last one (0: no entries)

  void Add(const ZipEntryRecord& e);
};

// Adds entries to a zip archive in `file`, the first at offset `start` (where
// the archive's last finished entry ends). Every entry is Deflated (method 8)
// by NewIsalDeflateCompressor, flagged as kZipDeflateLevel, and carries no modification time (date and time zero,
// no extra timestamp); names that are UTF-8 beyond ASCII are flagged as such;
// entries are marked as made on Unix as regular files with mode 0644. The
// local header has room for Zip64 sizes, so an entry may grow past 4 GiB,
// and the archive too; no data descriptors are written.
//
// The writer moves the file's position. After a failure it is broken: every
// later call returns that failure, and the bytes past `start` are garbage the
// owner must cut off (or drop with the file). The file must outlive the
// writer. Not thread-safe: one user at a time.
class ZipWriter {
 public:
  ZipWriter(File& file, std::uint64_t start);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the open entry, if any, and starts a new one named `name` exactly
  // (no extension added, duplicates allowed). The returned writer takes the
  // entry's data and is valid until the next Create or Finish. A name holding
  // a NUL byte, or longer than 65535 bytes, cannot be stored and is an error.
  ::tools::Result<Writer*> Create(std::string_view name);

  // Finishes the open entry, if any: ends its compressed data and writes its
  // CRC and sizes into its local header. Its bytes have been handed to the
  // file (not synced) when it returns.
  ::tools::Error Finish();

  // The entries finished by this writer, in order.
  const std::vector<ZipEntryRecord>& Finished() const { return finished_; }

  struct Entry;

 private:
  ::tools::Error Fail(::tools::Error err);

  File& file_;
  std::uint64_t pos_;                            // where the next entry starts
  std::unique_ptr<EntryCompressor> compressor_;  // made with the first entry, for all of them
  std::unique_ptr<Entry> open_;
  std::vector<ZipEntryRecord> finished_;
  ::tools::Error err_;
};

// Ends the archive whose finished entries are `dir`: writes its central
// directory at dir.end, then the end records (with the Zip64 ones when the
// number of entries, the directory's size or its offset need them). The file
// must hold nothing past dir.end, or the archive ends before what is there.
::tools::Error WriteZipEnd(File& file, const ZipDirectory& dir);

}  // namespace internal::export_tools
