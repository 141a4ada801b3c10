#pragma once
// The storage service client's interface, as its users see it.

#include <cstdint>
#include <memory>
#include <string>

#include "tools/context.hpp"
#include "tools/io.hpp"

namespace tools::remote::storage_client {

// "file not found": the storage service does not know the file. Found by
// identity (tools::Is) through any wrapping.
extern const Error ErrFileNotFound;

// A stored file's bytes as a stream, and the length the service announced (-1
// when none). The caller reads and closes the stream.
struct FileStream {
  std::unique_ptr<ReadCloser> body;
  std::int64_t length = -1;
};

class Interface {
 public:
  virtual ~Interface() = default;
  // GET api/module/v1/storage/<path>?zip=<zip> on the storage service found
  // through discovery.
  virtual Result<FileStream> GetFromStorage(const Context& ctx, const std::string& path, bool zip) = 0;
  // (The remaining operations are declared by the client package.)
};

}  // namespace tools::remote::storage_client
