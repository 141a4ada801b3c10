#pragma once
// The storage service client: every call finds the storage service
// ("file-storage") through discovery and is sent through the shared outbound
// HTTP client.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "tools/logging/logger.hpp"
#include "tools/remote/client.hpp"
#include "tools/remote/discovery-client/client.hpp"
#include "tools/remote/storage-client/interface.hpp"

namespace tools::remote::storage_client {

// The name under which discovery knows the storage service.
inline constexpr char kStorageServiceName[] = "file-storage";

struct ClientOptions {
  ContextLogger* logger;  // must outlive the client
};
using ClientOption = std::function<void(ClientOptions&)>;

// Replaces the client's logger (remote::DefaultLogger until then); the
// discovery wrapper of the client logs through it too.
ClientOption ClientWithLogger(ContextLogger* logger);

// module_name is sent in the "Module-Name" header of the calls. A null HTTP
// client service, discovery client or logger throws
// std::invalid_argument("is nil!").
//
// Every operation's failure is wrapped with "tools storage_client client <Op>
// Do failed" around the discovery wrapper's error (Op: Get for GetFromStorage,
// otherwise the operation's name). Headers "Module-Name" and "Authentication"
// (the request context's authentication record in Base64, or empty) go with
// every call except HealthCheck and PutFileTmp. Uploads stream their multipart
// body from a task of their own while the request is sent.
std::shared_ptr<Interface> NewClient(std::shared_ptr<HTTPClientService> http,
                                     std::shared_ptr<discovery_client::Interface> discovery,
                                     std::string module_name, std::initializer_list<ClientOption> options = {});

}  // namespace tools::remote::storage_client
