/*
 * Turns the command line into an Args record or, for help and errors, into an EarlyExit that holds
 * the text to print. ParseArgs lets CLI11 fill its local variables, then passes the raw --config
 * value with the working and home directories to ResolveConfigPath, which works on text alone and
 * reads nothing from the process.
 */
#include "cmd/args.hpp"

#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace cmd {
namespace {

constexpr const char* kHelpHelp = "Show context-sensitive help.";
constexpr const char* kConfigHelp = "Config path";
constexpr const char* kRunHelp = "Run server";
constexpr const char* kEchoHelp = "echo config";
constexpr const char* kFormatHelp = "What format to use for output: env/yaml/json";
constexpr const char* kVersionHelp = "Version";

// HOME wins if it is set and not empty; otherwise the password database entry of the real user id
// is used. The result is empty when neither is available.
std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    return found->pw_dir;
  return "";
}

// The error_code overload keeps a deleted working directory from throwing; the result is then
// empty.
std::string WorkingDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

std::string ExecutableName(int argc, const char* const* argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return "file-xml";
  return std::filesystem::path(argv[0]).filename().string();
}

}  // namespace

std::string ResolveConfigPath(std::string_view raw, std::string_view cwd, std::string_view home) {
  if (raw.empty() || raw == "-") return std::string(raw);
  std::filesystem::path p;
  if (raw.starts_with("~/"))
    p = std::filesystem::path(home) / std::string(raw.substr(2));
  else
    p = std::string(raw);
  if (p.is_relative()) p = std::filesystem::path(cwd) / p;
  // Normalising is purely textual: the path need not exist and symbolic links are not followed.
  // "conf/" keeps its slash here and loses it in the loop, which leaves a bare "/" alone.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::expected<Args, EarlyExit> ParseArgs(int argc, const char* const* argv) {
  const std::string exe = ExecutableName(argc, argv);
  Args args;
  std::string raw_config;

  CLI::App app{"", exe};
  // Set before the commands exist: they copy the parent's help flag.
  app.set_help_flag("-h,--help", kHelpHelp);
  app.add_option("--config", raw_config, kConfigHelp);
  app.require_subcommand(1);
  app.fallthrough();  // --config is accepted after the command too
  app.add_subcommand("run", kRunHelp);
  app.add_subcommand("echo", kEchoHelp)->add_option("--format", args.Echo.Format, kFormatHelp);
  app.add_subcommand("version", kVersionHelp);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return std::unexpected(EarlyExit{0, out.str(), err.str()});
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream out, err;
    app.exit(e, out, err);
    return std::unexpected(EarlyExit{0, out.str(), err.str()});
  } catch (const CLI::ParseError& e) {
    // The parser reports by throwing; its reason becomes our one error line.
    return std::unexpected(EarlyExit{1, "", exe + ": error: " + e.what() + "\n"});
  }

  // front() is valid because a parse without exactly one command has already thrown.
  args.Command = app.get_subcommands().front()->get_name();
  args.Config = ResolveConfigPath(raw_config, WorkingDir(), HomeDir());
  return args;
}

}  // namespace cmd
