#pragma once
// The storage service client's interface, as its users see it, and the records
// it exchanges with the storage service.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/json/fields.hpp"
#include "tools/remote/timestamp.hpp"

namespace tools::remote::storage_client {

// "file not found": the storage service does not know the file. Found by
// identity (tools::Is) through any wrapping.
extern const Error ErrFileNotFound;
// "tools storage_client: operation not offered": an Interface implementation
// that does not offer the operation.
extern const Error ErrNotOffered;

// A stored file's bytes as a stream, and the length the service announced (-1
// when none). The caller reads and closes the stream.
struct FileStream {
  std::unique_ptr<ReadCloser> body;
  std::int64_t length = -1;
};

// How the storage service describes a stored file.
struct ResponseFileMeta {
  std::string RelativePath;
  std::string Name;
  std::string OriginalName;
  std::string BucketName;
  bool IsDirectory = false;
  Timestamp CreateDate;
  bool IsTemporary = false;
  std::int64_t TimeToLiveNanoseconds = 0;  // as on the wire
  static constexpr auto kFields = std::make_tuple(
      json::Field("relative_path", &ResponseFileMeta::RelativePath), json::Field("name", &ResponseFileMeta::Name),
      json::Field("original_name", &ResponseFileMeta::OriginalName),
      json::Field("bucket_name", &ResponseFileMeta::BucketName),
      json::Field("is_directory", &ResponseFileMeta::IsDirectory),
      json::Field("create_date", &ResponseFileMeta::CreateDate),
      json::Field("is_temporary", &ResponseFileMeta::IsTemporary),
      json::Field("time_to_live_nanoseconds", &ResponseFileMeta::TimeToLiveNanoseconds));
};

struct RequestMoveToStaticStorage {
  std::string RelativeStaticPath;
  std::string BucketName;
  std::string FileName;
  static constexpr auto kFields =
      std::make_tuple(json::Field("relative_static_path", &RequestMoveToStaticStorage::RelativeStaticPath),
                      json::Field("bucket_name", &RequestMoveToStaticStorage::BucketName),
                      json::Field("file_name", &RequestMoveToStaticStorage::FileName));
};

// An upload: the content, read while it is sent, and its file name.
struct RequestPutFile {
  std::shared_ptr<Reader> File;
  std::string Filename;
};

struct RequestPutFileTmp {
  std::shared_ptr<Reader> File;
  std::string Filename;
  std::chrono::nanoseconds TimeToLiveNanoseconds{0};
};

struct RequestMakeTemporary {
  std::int64_t TimeToLiveNanoseconds = 0;  // as on the wire
  static constexpr auto kFields =
      std::make_tuple(json::Field("TimeToLiveNanoseconds", &RequestMakeTemporary::TimeToLiveNanoseconds));
};

// Every operation finds the storage service through discovery and makes up to
// three attempts, each after a fresh look-up, when the transport fails; an
// answer with an unexpected status ends the call at once. Path arguments name
// files relative to the storage root: a path with a "." or ".." segment (also
// percent-encoded) is refused before any request with a "bad request"
// ServiceError (400). Implementations are thread-safe.
class Interface {
 public:
  virtual ~Interface() = default;
  // GET api/module/v1/storage/<path>?zip=<zip>. ErrFileNotFound on 404.
  virtual Result<FileStream> GetFromStorage(const Context& ctx, const std::string& path, bool zip) = 0;
  // The other operations fail with ErrNotOffered unless an implementation
  // offers them (the client does), so that narrow test doubles stay small.

  // GET api/module/v1/static/<path>?zip=<zip>.
  virtual Result<FileStream> GetFromStatic(const Context& ctx, const std::string& path, bool zip);
  // GET api/module/v1/storage-meta/<path>.
  virtual Result<ResponseFileMeta> GetFileInfo(const Context& ctx, const std::string& path);
  // PUT api/module/v1/persistent-storage with a multipart upload.
  virtual Result<ResponseFileMeta> PutFile(const Context& ctx, const RequestPutFile& req);
  // PUT api/module/v1/storage with a multipart upload and its time to live.
  virtual Result<ResponseFileMeta> PutFileTmp(const Context& ctx, const RequestPutFileTmp& req);
  // POST api/module/v1/storage/make-permanent/<path>.
  virtual Error MakePermanent(const Context& ctx, const std::string& path);
  // POST api/module/v1/storage/make-temporary/<path> with the time to live.
  virtual Error MakeTmp(const Context& ctx, const std::string& path, std::chrono::nanoseconds time_to_live);
  // POST api/module/v1/storage/move-to-static/<relative static path>.
  virtual Result<ResponseFileMeta> MoveToStaticStorage(const Context& ctx, const RequestMoveToStaticStorage& req);
  // POST api/module/v1/storage/save-to-bucket/<path>.
  virtual Result<ResponseFileMeta> SaveFileToBucket(const Context& ctx, const std::string& path);
  // POST api/module/v1/storage/unpack/<path>.
  virtual Result<ResponseFileMeta> UnpackZip(const Context& ctx, const std::string& path);
  // DELETE api/module/v1/storage/<path>.
  virtual Error Delete(const Context& ctx, const std::string& path);
  // GET api/health-check: any answer counts as healthy.
  virtual Error HealthCheck(const Context& ctx);
};

}  // namespace tools::remote::storage_client
