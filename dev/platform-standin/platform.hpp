#pragma once
// A local stand-in for the platform's discovery and storage services, for
// running and testing the service end to end on one machine. Two HTTP
// listeners:
//
// discovery
//   POST   /api/module/v1/discovery        register; answers 200 {"uuid":N}
//   PUT    /api/module/v1/discovery/<name> heartbeat; 404 "not registered" when unknown
//   DELETE /api/module/v1/discovery/<id>   deregister; 404 when unknown
//   GET    /api/v1/discovery/<name>        look-up and health: 200 with the module's
//                                          record, 404 when unknown; "file-storage"
//                                          is the storage listener
// storage
//   GET    /api/module/v1/storage/<path>   the file <files>/<path>, streamed, with
//                                          Content-Length; 404 when unknown, 400 for
//                                          names that would leave <files>;
//                                          "?zip=true" and every other storage
//                                          operation: 501
// Both answer GET /api/health-check with 200. Every call is logged as one line.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "platform-standin/registry.hpp"
#include "tools/web/router.hpp"
#include "tools/web/server.hpp"
#include "platform-standin/common.hpp"

namespace platform_standin {

// Receives one log line (no line break); called from many threads at once.
using LineSink = std::function<void(std::string_view line)>;
// Writes each line with a line break to standard output, flushed, one line at a time.
LineSink StdoutLines();

// The name under which the storage listener is found through discovery.
inline constexpr std::string_view kStorageServiceName = "file-storage";

struct Options {
  std::string host = "127.0.0.1";       // empty: every interface
  std::uint16_t discovery_port = 6011;  // 0: any free port
  std::uint16_t storage_port = 6012;    // 0: any free port
  std::filesystem::path files;          // the directory the storage serves
};

// Middleware logging each call as "<time> <role> <method> <target> <status>
// <duration>", followed by the note a handler left under the key "note".
web::HandlerFunc CallLog(std::string role, LineSink sink);
void AddDiscoveryRoutes(web::Router& router, Registry& registry);
// root: a canonical directory (see CanonicalDir).
void AddStorageRoutes(web::Router& router, std::filesystem::path root);

class Platform {
 public:
  // Opens the storage listener, registers it as "file-storage", then opens the
  // discovery listener. Fails when the files directory is not a directory or a
  // port cannot be bound. Request contexts derive from base.
  static Result<std::unique_ptr<Platform>> Start(Options options, LineSink log,
                                                 const Context& base = Context::Background());
  // Unless Shutdown already ran: stops both listeners and closes the
  // connections of calls still in progress.
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // "http://host:port" of each listener, with the bound port.
  std::string DiscoveryURL() const;
  std::string StorageURL() const;
  Registry& Modules() { return registry_; }

  // Stops listening and waits for calls in progress until they end or ctx
  // ends (then returns ctx's error). Thread-safe; later calls return at once.
  Error Shutdown(const Context& ctx);

 private:
  struct Listener {
    web::Router router;
    std::unique_ptr<web::Server> server;
    std::thread thread;
    Error serve_err;

    Error Open(const std::string& host, std::uint16_t port, const Context& base);
    Error Close(const Context& ctx);
  };

  Platform(Options options, std::filesystem::path root);

  const Options options_;
  const std::filesystem::path root_;
  Registry registry_;
  Listener discovery_;
  Listener storage_;
  std::mutex shutdown_mu_;
  bool shut_down_ = false;
};

}  // namespace platform_standin
