#pragma once
// The command line: the global flag --config and exactly one command, "run",
// "echo" (with --format) or "version".

#include <expected>
#include <string>
#include <string_view>

namespace cmd {

struct EchoArgs {
  std::string Format;  // "env", "yaml"; anything else (also empty) means JSON
};

// The parsed command line. The commands "run" and "version" take no options,
// so only the chosen command's name records them.
struct Args {
  // Absolute configuration file path ("~/" expanded), "-" as given, or empty
  // when --config was not given.
  std::string Config;
  EchoArgs Echo;
  std::string Command;  // "run", "echo" or "version"
};

// The command line asked for help, or did not parse: print `out` and `err` as
// they are and end the process with `status`.
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses argv (argv[0] is the program path). A parse error gives status 1 and
// the one line "<executable name>: error: <reason>" in `err`; --help/-h gives
// status 0 and the usage text in `out`. Relative --config paths are resolved
// against the current working directory.
std::expected<Args, EarlyExit> ParseArgs(int argc, const char* const* argv);

// The --config path as the loader gets it: "-" and "" unchanged, a leading "~/"
// replaced by `home`, a relative path joined to `cwd`; the result is
// normalised ("." and ".." steps and trailing slashes removed).
std::string ResolveConfigPath(std::string_view raw, std::string_view cwd, std::string_view home);

}  // namespace cmd
