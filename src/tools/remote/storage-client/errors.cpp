#include "tools/remote/storage-client/interface.hpp"

namespace tools::remote::storage_client {

const Error ErrFileNotFound = Error::New("file not found");

}  // namespace tools::remote::storage_client
