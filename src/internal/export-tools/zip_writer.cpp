#include "internal/export-tools/zip_writer.hpp"

#include <minizip/zip.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tools/format.hpp"
#include "tools/utf8.hpp"

namespace internal::export_tools {
namespace {

using ::tools::Error;

constexpr uLong kUtf8NameFlag = 1u << 11;
// Unix host, format version 2.0. Info-ZIP unzip converts the names of entries
// made on MS-DOS from the OEM code page, which garbles UTF-8 names and makes
// it report the local and central names of a Zip64 entry as different.
constexpr uLong kVersionMadeBy = (3u << 8) | 20u;
// Regular file, rw-r--r--: with a Unix host the readers take the mode from
// here, and zero would extract files nobody may read.
constexpr uLong kExternalAttributes = (0100644u << 16);
constexpr int kDeflateLevel = Z_BEST_SPEED;

bool NeedsUtf8Flag(std::string_view name) {
  const bool non_ascii = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  return non_ascii && ::tools::utf8::Valid(name);
}

// The byte stream minizip writes to: the file behind a write buffer. minizip
// seeks back to fill in each entry's local header, so the buffer is flushed
// before every seek and the position counts the buffered bytes.
struct Stream {
  explicit Stream(TmpFile& f) : file(f), buf(f) {}

  TmpFile& file;
  BufferedWriter buf;
  std::int64_t pos = 0;  // logical position: file position plus buffered bytes
  Error err;             // the first failure, reported instead of minizip's code
  bool discard = false;  // an abandoned archive: accept and drop everything

  bool Fail(Error e) {
    if (!err) err = std::move(e);
    return false;
  }
  bool Write(const void* data, std::size_t n) {
    if (discard) return true;
    if (Error e = buf.Write(std::string_view(static_cast<const char*>(data), n))) return Fail(e);
    pos += static_cast<std::int64_t>(n);
    return true;
  }
  bool Seek(std::int64_t offset, int whence) {
    if (discard) return true;
    if (Error e = buf.Flush()) return Fail(e);
    auto p = file.Seek(offset, whence);
    if (!p) return Fail(p.error());
    pos = *p;
    return true;
  }
  bool Flush() {
    if (discard) return true;
    if (Error e = buf.Flush()) return Fail(e);
    return true;
  }
};

// minizip's file functions, all on one Stream passed as the opaque pointer.
voidpf ZCALLBACK OpenStream(voidpf opaque, const void*, int) {
  return opaque;
}
uLong ZCALLBACK ReadStream(voidpf, voidpf, void*, uLong) {
  return 0;
}  // never read: archives are only created
uLong ZCALLBACK WriteStream(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<Stream*>(stream)->Write(buf, size) ? size : 0;
}
ZPOS64_T ZCALLBACK TellStream(voidpf, voidpf stream) {
  return static_cast<ZPOS64_T>(static_cast<Stream*>(stream)->pos);
}
long ZCALLBACK SeekStream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = SEEK_SET;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) whence = SEEK_CUR;
  if (origin == ZLIB_FILEFUNC_SEEK_END) whence = SEEK_END;
  return static_cast<Stream*>(stream)->Seek(static_cast<std::int64_t>(offset), whence) ? 0 : -1;
}
int ZCALLBACK CloseStream(voidpf, voidpf stream) {
  return static_cast<Stream*>(stream)->Flush() ? 0 : -1;
}
int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return static_cast<Stream*>(stream)->err ? 1 : 0;
}

}  // namespace

struct ZipWriter::Impl {
  // Data written to the open entry goes straight into the compressor.
  class Entry final : public Writer {
   public:
    explicit Entry(Impl& impl) : impl_(impl) {}
    Error Write(std::string_view data) override {
      while (!data.empty()) {
        const std::size_t n = std::min<std::size_t>(data.size(), 1u << 30);
        if (int rc = zipWriteInFileInZip(impl_.zip, data.data(), static_cast<unsigned>(n));
            rc != ZIP_OK)
          return impl_.ErrorOf(rc, "write entry");
        data.remove_prefix(n);
      }
      return {};
    }

   private:
    Impl& impl_;
  };

  explicit Impl(TmpFile& f) : stream(f), entry(*this) {}

  Error ErrorOf(int rc, std::string_view what) const {
    if (stream.err) return stream.err;
    return Error::New(::tools::Sprintf("zip: %s: minizip error %d", what, rc));
  }

  Stream stream;
  Entry entry;
  zipFile zip = nullptr;
  bool entry_open = false;
};

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipWriter::~ZipWriter() {
  if (impl_->zip == nullptr) return;
  // minizip has no way to drop an archive other than closing it, which would
  // write its tail: let the stream swallow that.
  impl_->stream.discard = true;
  zipClose(impl_->zip, nullptr);
}

::tools::Result<std::unique_ptr<ZipWriter>> ZipWriter::New(TmpFile& file) {
  auto impl = std::make_unique<Impl>(file);
  auto start = file.Seek(0, SEEK_CUR);
  if (!start) return ::tools::Fail(start.error());
  impl->stream.pos = *start;

  zlib_filefunc64_def funcs{};
  funcs.zopen64_file = OpenStream;
  funcs.zread_file = ReadStream;
  funcs.zwrite_file = WriteStream;
  funcs.ztell64_file = TellStream;
  funcs.zseek64_file = SeekStream;
  funcs.zclose_file = CloseStream;
  funcs.zerror_file = StreamError;
  funcs.opaque = &impl->stream;
  impl->zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &funcs);
  if (impl->zip == nullptr) return ::tools::Fail(impl->ErrorOf(ZIP_INTERNALERROR, "open"));
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(impl)));
}

::tools::Result<Writer*> ZipWriter::Create(std::string_view name) {
  Impl& im = *impl_;
  if (im.zip == nullptr) return ::tools::Fail(Error::New("zip: create entry: writer closed"));
  if (name.find('\0') != std::string_view::npos)
    return ::tools::Fail(Error::New("zip: create entry: name contains a NUL byte"));
  if (im.entry_open) {
    im.entry_open = false;
    if (int rc = zipCloseFileInZip(im.zip); rc != ZIP_OK)
      return ::tools::Fail(im.ErrorOf(rc, "close entry"));
  }
  const std::string n(name);
  // The entry's size is not known in advance, so the local header carries a
  // Zip64 field: a page that ends up at 4 GiB or more gets its 64-bit sizes
  // there and in the central directory, smaller ones keep plain 32-bit sizes
  // and a Zip64 field of zeros.
  //
  // No modification time: minizip takes a zero dosDate as "convert tmz_date",
  // and that conversion adds one to the month, so month -1 (unsigned wrap)
  // with every other field zero gives date and time fields of zero.
  zip_fileinfo info{};
  info.tmz_date.tm_mon = static_cast<decltype(info.tmz_date.tm_mon)>(-1);
  info.external_fa = kExternalAttributes;
  const int rc = zipOpenNewFileInZip4_64(im.zip, n.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                         Z_DEFLATED, kDeflateLevel, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                         nullptr, 0, kVersionMadeBy,
                                         NeedsUtf8Flag(name) ? kUtf8NameFlag : 0, /*zip64=*/1);
  if (rc != ZIP_OK) return ::tools::Fail(im.ErrorOf(rc, "create entry"));
  im.entry_open = true;
  return &im.entry;
}

::tools::Error ZipWriter::Close() {
  Impl& im = *impl_;
  if (im.zip == nullptr) return Error::New("zip: close: writer closed");
  im.entry_open = false;
  const int rc = zipClose(im.zip, nullptr);
  im.zip = nullptr;
  if (rc != ZIP_OK) return im.ErrorOf(rc, "close");
  return {};
}

}  // namespace internal::export_tools
