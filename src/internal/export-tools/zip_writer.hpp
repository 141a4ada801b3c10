#pragma once
// A zip archive written into a temporary file as its entries are filled.

#include <memory>
#include <string_view>

#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/writer.hpp"
#include "tools/error.hpp"

namespace internal::export_tools {

// Writes a zip archive into a file through a 4096-byte write buffer: entry data
// is compressed and written as it comes, so memory stays flat whatever the
// archive's size. Every entry is compressed with Deflate (method 8) and carries
// no modification time (date and time fields zero, no extra timestamp); names
// that are UTF-8 beyond ASCII are flagged as such. Entries are marked as made
// on Unix as regular files with mode 0644. An entry is finished by the next
// Create or by Close, which report its errors. Entries, and the archive as a
// whole, may grow past 4 GiB (Zip64 fields where the sizes need them).
//
// The file must outlive the writer. Not thread-safe: one user at a time.
class ZipWriter {
 public:
  // Starts an empty archive at the file's current position. Writes nothing yet.
  static ::tools::Result<std::unique_ptr<ZipWriter>> New(TmpFile& file);
  // Destroying a writer that was not closed abandons the archive: nothing more is
  // written to the file.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Finishes the open entry, if any, and starts a new one named `name` exactly
  // (no extension added, duplicates allowed). The returned writer takes the
  // entry's data and is valid until the next Create or Close. A name holding a
  // NUL byte cannot be stored and is an error.
  ::tools::Result<Writer*> Create(std::string_view name);

  // Finishes the open entry, writes the central directory and flushes the buffer
  // into the file. The file stays open. Calling it again is an error.
  ::tools::Error Close();

  struct Impl;

 private:
  explicit ZipWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace internal::export_tools
