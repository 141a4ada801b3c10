#pragma once
// The service's identity and its configuration record.
//
// The record is filled once at start-up by Initialize, before any other thread
// exists, and is read-only afterwards; the one exception is DiscoveryID, which
// the registration writes and the deregistration reads, both atomically.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/config_embedding.hpp"
#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"

namespace config {

inline constexpr std::string_view kDefaultConfigPath =
    "/etc/zentrova/platform/plugins/file-xml/config.json";
// Environment variables are this prefix upper-cased, "_" and the key path
// upper-cased with dots as underscores: ZENTROVA_PLUGIN_XML_HTTP_PORT.
inline constexpr std::string_view kEnvPrefix = "zentrova_plugin_xml";
inline constexpr std::string_view kServiceName = "file-xml";
inline constexpr std::string_view kDisplayName = "File-xml";
inline constexpr std::string_view kPluginType = "plugin_file";
inline constexpr std::string_view kConnectorKey = "file_xml";
inline constexpr std::uint32_t kDefaultHttpPort = 6060;
inline constexpr std::string_view kDefaultLogPath = "/tmp/platform/file-xml.log";

// Member initialisers are the built-in defaults.
struct LogConfig {
  std::uint32_t Lvl = 4;  // highest level number written: 0 panic ... 6 trace
  std::string Path = std::string(kDefaultLogPath);
  bool WithResponse = false;  // add response bodies to request logs
};

struct HttpConfig {
  std::string Host = "127.0.0.1";  // empty: every interface
  std::uint32_t Port = kDefaultHttpPort;
  std::int64_t MaxHeaderSize = 0;       // mebibytes; 0: the server's default of 1 MiB
  std::chrono::seconds ReadTimeout{0};  // 0: no limit
  // From the termination signal on, the health check answers 503 and requests
  // are still served, with contexts that are not cancelled, for this long;
  // then the shutdown goes on. 0: none, the shutdown starts at the signal.
  std::chrono::seconds DrainSeconds{0};
};

struct RabbitMQConfig {
  std::string User = "guest";
  std::string Password;  // no built-in value: the deployment supplies it
  std::string Host = "127.0.0.1";
  std::string Port = "5672";
  std::string VHost;
};

struct PathConfig {
  std::string TmpStoragePath;  // directory for temporary export and source document files
  // Folder every replica mounts, where archive exports live between their
  // requests; empty: each process keeps its own archives.
  std::string SharedArchivesPath;
};

struct ExportConfig {
  // The most archive exports open at once (in the process, or in the shared
  // folder for all replicas); 0: no bound.
  std::int64_t MaxOpenArchives = 256;
};

struct ModuleConfig {
  // This service's base address as announced to discovery. Built from the
  // default port once; a port set by file or environment does not change it.
  std::string BackUrl = "http://127.0.0.1:" + std::to_string(kDefaultHttpPort);
};

struct DiscoveryConfig {
  std::string Url = "http://127.0.0.1:6011";
};

// Carried and printed; nothing in this service reads them.
struct DatabaseConfig {
  std::int64_t MaxOpenedConnections = 10;
  std::int64_t MaxIdleConnections = 10;
};

struct DebugConfig {
  bool SkipCertVerify = false;
};

struct ServiceConfig final : tools::ConfigEmbedding, tools::ConfigRecord {
  // Given by the discovery service at registration; 0 until then.
  std::atomic<std::uint64_t> DiscoveryID{0};
  LogConfig Log;
  HttpConfig Http;
  RabbitMQConfig RabbitMQ;
  PathConfig Path;
  ExportConfig Export;
  ModuleConfig Module;
  DiscoveryConfig Discovery;
  DatabaseConfig Database;
  DebugConfig Debug;

  // Puts every field back to its built-in default.
  void SetDefaults();
  std::vector<tools::ConfigField> ConfigFields() override;
};

// The process-wide record.
ServiceConfig& Instance();

// Sets the built-in defaults into `cfg`, then loads file (`path`, or
// kDefaultConfigPath when empty) and environment over them. An unreadable file
// is logged through `logger` and tolerated; the error returned reads
// "tools ConfigEmbedding Init Unmarshal failed: <reasons>" and means start-up
// must stop.
tools::Error Initialize(ServiceConfig& cfg, std::string path,
                         tools::ContextLogger& logger = tools::DefaultLogger());
// The same for the process-wide record.
tools::Error Initialize(std::string path);

}  // namespace config
