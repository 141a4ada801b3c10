#pragma once
// The program's start-up: version, command line, configuration, tracing and
// system logger, then the chosen command.

#include <ostream>

namespace cmd {

// Runs the program with its command line and returns the exit status: 0 after
// a command (or --help), 1 when the command line does not parse, when the
// configuration has a value that cannot be converted, or when the connector
// table is broken. Command output goes to `out`, start-up failures to `err`;
// the configuration loader logs through the default logger (standard error).
// Blocks SIGINT and SIGTERM in the calling thread first (see Run).
int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cmd
