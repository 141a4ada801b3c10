#pragma once
// The commands: run, echo and version.

#include <ostream>
#include <string_view>

namespace cmd {

// The service: runtimeConfig, the wiring, the HTTP server task, then the
// ordered shutdown on SIGINT/SIGTERM or when a task fails. Both signals must be
// blocked in every thread (BlockTerminationSignals, first thing in the process).
// Returns the exit status: 0 after a signal, 1 when a task failure ended the run.
int Run(std::ostream& out);

// Processor set-up, the first step of Run: prints "Running with <n> CPUs\n" with
// the processor count and returns that count.
int runtimeConfig(std::ostream& out);

// The processors in the calling thread's scheduling affinity mask (at least 1).
int ProcessorCount();

// The effective configuration of the process-wide record, after two header
// lines naming the environment prefix and the default configuration path, in
// `format` ("env", "yaml", anything else JSON), with a final line break.
void Echo(std::string_view format, std::ostream& out);

// "Version: <program version>\n".
void PrintVersion(std::ostream& out);

}  // namespace cmd
