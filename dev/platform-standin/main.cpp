// file-xml-platform: serves the platform's discovery and storage services on
// loopback for development and end-to-end tests. Stops on SIGINT or SIGTERM.

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "tools/logging/logger.hpp"
#include "platform-standin/platform.hpp"
#include "tools/terminator/terminator.hpp"

// Returns 1 when the platform cannot start or the terminator's wait fails, otherwise 0; bad
// arguments leave through CLI11_PARSE with its own code.
int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace standin = ::platform_standin;
  // Before any thread starts, so that only the terminator's thread takes them.
  tools::terminator::BlockTerminationSignals();

  CLI::App app{"Local stand-in for the platform's discovery and storage services.",
               "file-xml-platform"};
  // The options write straight into opts, and its initial values are the defaults shown in the
  // help.
  standin::Options opts;
  std::string files;
  app.add_option("--host", opts.host, "Address both listeners bind to")->capture_default_str();
  app.add_option("--discovery-port", opts.discovery_port, "Port of the discovery service")
      ->capture_default_str();
  app.add_option("--storage-port", opts.storage_port, "Port of the storage service")
      ->capture_default_str();
  app.add_option("--files", files, "Directory whose files the storage service serves")->required();
  CLI11_PARSE(app, argc, argv);
  opts.files = files;

  auto platform = standin::Platform::Start(opts, standin::StdoutLines());
  if (!platform) {
    std::cerr << "file-xml-platform: " << platform.error().What() << "\n";
    return 1;
  }
  // Printed after Start, so a port given as 0 appears as the one really bound; endl flushes it for
  // a script reading through a pipe.
  std::cout << "discovery " << (*platform)->DiscoveryURL() << "\n"
            << "storage   " << (*platform)->StorageURL() << " serving " << files << std::endl;

  // Declared after platform and so destroyed before it; the hook below refers to platform.
  tools::terminator::Terminator terminator(tools::Context::Background(), tools::DefaultLogger());
  terminator.WatchSignals();
  terminator.RegisterHook({"platform", 1, 10s, [&](const tools::Context& ctx) {
                             if (tools::Error err = (*platform)->Shutdown(ctx))
                               std::cerr << "file-xml-platform: shutdown: " << err.What() << "\n";
                           }});
  // main stays here until the wait ends; leaving earlier would destroy platform and cut off calls
  // in progress.
  if (tools::Error err = terminator.Wait(terminator.Ctx(), 30s)) {
    std::cerr << "file-xml-platform: " << err.What() << "\n";
    return 1;
  }
  return 0;
}
