/*
 * Fills the configuration record in layers: every section goes back to its member initialisers,
 * then the loader lays the file and the environment over them through the table that ties key
 * paths to fields.
 */
#include "config/config.hpp"

namespace config {

// Goes section by section because the atomic DiscoveryID leaves the record without an assignment
// operator. A section added to the struct needs its own line here, or a repeated Initialize keeps
// its old values.
void ServiceConfig::SetDefaults() {
  DiscoveryID.store(0);
  Log = LogConfig{};
  Http = HttpConfig{};
  RabbitMQ = RabbitMQConfig{};
  Path = PathConfig{};
  Export = ExportConfig{};
  Module = ModuleConfig{};
  Discovery = DiscoveryConfig{};
  Database = DatabaseConfig{};
  Debug = DebugConfig{};
}

std::vector<tools::ConfigField> ServiceConfig::ConfigFields() {
  using tools::ConfigField;
  // Secret() affects printing, not loading: Marshal shows the password as ****** while the field
  // holds the real value.
  return {
      ConfigField::Of("DiscoveryID", DiscoveryID),
      ConfigField::Of("log.lvl", Log.Lvl),
      ConfigField::Of("log.path", Log.Path),
      ConfigField::Of("log.with_response", Log.WithResponse),
      ConfigField::Of("http.host", Http.Host),
      ConfigField::Of("http.port", Http.Port),
      ConfigField::Of("http.max_header_size", Http.MaxHeaderSize),
      ConfigField::Of("http.read_timeout", Http.ReadTimeout),
      ConfigField::Of("http.drain_seconds", Http.DrainSeconds),
      ConfigField::Of("rabbit_mq.user", RabbitMQ.User),
      ConfigField::Of("rabbit_mq.password", RabbitMQ.Password).Secret(),
      ConfigField::Of("rabbit_mq.host", RabbitMQ.Host),
      ConfigField::Of("rabbit_mq.port", RabbitMQ.Port),
      ConfigField::Of("rabbit_mq.vhost", RabbitMQ.VHost),
      ConfigField::Of("path.tmp_storage", Path.TmpStoragePath),
      ConfigField::Of("path.shared_archives", Path.SharedArchivesPath),
      ConfigField::Of("export.max_open_archives", Export.MaxOpenArchives),
      ConfigField::Of("module.back_url", Module.BackUrl),
      ConfigField::Of("discovery.url", Discovery.Url),
      ConfigField::Of("database.max_opened_connections", Database.MaxOpenedConnections),
      ConfigField::Of("database.max_idle_connections", Database.MaxIdleConnections),
      ConfigField::Of("debug.skip_cert_verify", Debug.SkipCertVerify),
  };
}

ServiceConfig& Instance() {
  // Built on the first call. The language guards that construction against races, but not later
  // writes to the fields.
  static ServiceConfig cfg;
  return cfg;
}

tools::Error Initialize(ServiceConfig& cfg, std::string path, tools::ContextLogger& logger) {
  cfg.SetDefaults();
  if (path.empty()) path = std::string(kDefaultConfigPath);
  // The record goes in twice: as the loader whose Init runs and as the target it fills.
  return cfg.Init(std::move(path), cfg, std::string(kEnvPrefix), logger);
}

tools::Error Initialize(std::string path) {
  return Initialize(Instance(), std::move(path));
}

}  // namespace config
