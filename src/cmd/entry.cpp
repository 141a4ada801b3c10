#include "cmd/entry.hpp"

#include <string>

#include "cmd/args.hpp"
#include "cmd/commands.hpp"
#include "cmd/connectors.hpp"
#include "config/config.hpp"
#include "internal/helpers/tracer/tracer.hpp"
#include "tools/terminator/terminator.hpp"
#include "tools/logging/system-logger/system_logger.hpp"

namespace cmd {
namespace {

int Dispatch(const Args& args, std::ostream& out) {
  if (args.Command == "run") return Run(out);
  if (args.Command == "echo") {
    Echo(args.Echo.Format, out);
    return 0;
  }
  if (args.Command == "version") {
    PrintVersion(out);
    return 0;
  }
  return 1;
}

}  // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Before any thread exists, so that every thread inherits the mask and the
  // signals wait for the terminator's watcher instead of ending the process.
  tools::terminator::BlockTerminationSignals();

  if (tools::Error e = initVersion()) {
    err << e.What() << "\n" << std::flush;
    return 1;
  }

  auto args = ParseArgs(argc, argv);
  if (!args) {
    out << args.error().out << std::flush;
    err << args.error().err << std::flush;
    return args.error().status;
  }

  if (tools::Error e = config::Initialize(args->Config)) {
    err << e.What() << "\n" << std::flush;
    return 1;
  }

  internal::tracer::InitTracer();

  const config::ServiceConfig& cfg = config::Instance();
  tools::logging::DefaultSystemLoggerInit(cfg.Log.Path, std::string(config::kServiceName),
                                          cfg.Log.Lvl);

  try {
    return Dispatch(*args, out);
  } catch (const std::exception& e) {
    // A component that cannot be built stops the process.
    err << e.what() << "\n" << std::flush;
    return 1;
  }
}

}  // namespace cmd
