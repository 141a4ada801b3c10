/*
 * Defines the storage client's two fixed errors and the default bodies of interface operations. An
 * implementation that does not override one of these operations answers with ErrNotOffered at
 * once, without looking at the arguments. GetFromStorage has no default here.
 */
#include "tools/remote/storage-client/interface.hpp"

namespace tools::remote::storage_client {

// GetStream returns this very object for a 404, and Is() finds it beneath the wrapping.
const Error ErrFileNotFound = Error::New("file not found");
const Error ErrNotOffered = Error::New("tools storage_client: operation not offered");

// Fail turns the error into a failed Result; operations that return a plain Error hand it back
// directly.
Result<FileStream> Interface::GetFromStatic(const Context&, const std::string&, bool) { return Fail(ErrNotOffered); }
Result<ResponseFileMeta> Interface::GetFileInfo(const Context&, const std::string&) { return Fail(ErrNotOffered); }
Result<ResponseFileMeta> Interface::PutFile(const Context&, const RequestPutFile&) { return Fail(ErrNotOffered); }
Result<ResponseFileMeta> Interface::PutFileTmp(const Context&, const RequestPutFileTmp&) {
  return Fail(ErrNotOffered);
}
Error Interface::MakePermanent(const Context&, const std::string&) { return ErrNotOffered; }
Error Interface::MakeTmp(const Context&, const std::string&, std::chrono::nanoseconds) { return ErrNotOffered; }
Result<ResponseFileMeta> Interface::MoveToStaticStorage(const Context&, const RequestMoveToStaticStorage&) {
  return Fail(ErrNotOffered);
}
Result<ResponseFileMeta> Interface::SaveFileToBucket(const Context&, const std::string&) {
  return Fail(ErrNotOffered);
}
Result<ResponseFileMeta> Interface::UnpackZip(const Context&, const std::string&) { return Fail(ErrNotOffered); }
Error Interface::Delete(const Context&, const std::string&) { return ErrNotOffered; }
Error Interface::HealthCheck(const Context&) { return ErrNotOffered; }

}  // namespace tools::remote::storage_client
