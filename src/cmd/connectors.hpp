#pragma once
// The connector table compiled into the program ("CONNECTORS.json"): connector
// key -> version and port of each plugin of the family. This program reads its
// own row for its version.

#include <map>
#include <string>
#include <string_view>

#include "tools/errors/error.hpp"

namespace cmd {

struct connector {
  std::string Version;  // JSON "version"
  std::string Port;     // JSON "port"; unused here (the HTTP port is configured)
};

// The compiled-in table.
std::string_view ConnectorsJson();

// Decodes a connector table; members other than "version" and "port" are ignored.
tools::Result<std::map<std::string, connector>> DecodeConnectors(std::string_view json);

// The version under `key` in `json`. Errors: the table does not decode;
// "cannot find key for plugin <key> in CONNECTORS.json file".
tools::Result<std::string> ConnectorVersion(std::string_view json, std::string_view key);

// Sets the program version from this plugin's row of the compiled-in table.
tools::Error initVersion();

}  // namespace cmd
