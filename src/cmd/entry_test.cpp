#include "cmd/entry.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "cmd/commands.hpp"
#include "config/config.hpp"

extern char** environ;

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("entry_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    missing_ = (dir_ / "missing.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  Outcome Call(std::vector<const char*> argv) {
    argv.insert(argv.begin(), "file-xml");
    std::ostringstream out, err;
    const int status = Main(static_cast<int>(argv.size()), argv.data(), out, err);
    return {status, out.str(), err.str()};
  }

  std::filesystem::path dir_;
  std::string missing_;
};

TEST_F(EntryTest, NoCommandIsAParseError) {
  auto r = Call({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "file-xml: error: A subcommand is required\n");
}

TEST_F(EntryTest, VersionPrintsTheConnectorTableVersion) {
  auto r = Call({"--config", missing_.c_str(), "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Version: 2.7.1\n");
}

TEST_F(EntryTest, EchoFormatSelection) {
  const std::string header =
      "ENV prefix: zentrova_plugin_xml \n"
      "Default config path: /etc/zentrova/platform/plugins/file-xml/config.json\n";
  struct Case {
    std::vector<const char*> flags;
    const char* marshalled_as;
  };
  for (const auto& c : std::vector<Case>{{{}, "json"},
                                         {{"--format", "json"}, "json"},
                                         {{"--format", "xml"}, "json"},
                                         {{"--format", "yaml"}, "yaml"},
                                         {{"--format", "env"}, "env"}}) {
    std::vector<const char*> argv = {"--config", missing_.c_str(), "echo"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    auto r = Call(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, header + config::Instance().Marshal(c.marshalled_as) + "\n")
        << c.marshalled_as;
  }
  EXPECT_THAT(Call({"--config", missing_.c_str(), "echo", "--format", "yaml"}).out,
              HasSubstr("\nhttp:\n  host: 127.0.0.1\n"));
}

TEST_F(EntryTest, RelativeConfigPathIsReadFromTheWorkingDirectory) {
  std::ofstream(dir_ / "rel.json") << R"({"http": {"port": 7070}})";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto r = Call({"--config", "rel.json", "echo"});
  std::filesystem::current_path(previous);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\"port\": 7070"));
}

TEST_F(EntryTest, UnconvertibleValueStopsBeforeTheCommand) {
  ::setenv("ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE", "yes", 1);
  auto r = Call({"--config", missing_.c_str(), "version"});
  ::unsetenv("ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("tools ConfigEmbedding Init Unmarshal failed: "));
}

TEST_F(EntryTest, HelpExitsZero) {
  auto r = Call({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("Run server"));
  EXPECT_EQ(r.err, "");
}

// ---- the built program as a child process ------------------------------------

class Child {
 public:
  // Starts the program with `args`, the parent's environment plus `extra_env`,
  // no signals blocked, and pipes on standard output and error.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> owned_args = {FILEXML_BINARY};
    owned_args.insert(owned_args.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> owned_env(extra_env);
    for (char** e = environ; *e; ++e) owned_env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : owned_env) envp.push_back(e.data());
    envp.push_back(nullptr);

    spawned_ = ::posix_spawn(&pid_, FILEXML_BINARY, &actions, &attr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (spawned_ && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  bool Spawned() const { return spawned_; }
  pid_t Pid() const { return pid_; }

  // Standard output up to and including the first line break; nullopt on
  // timeout or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stdout_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      if (!ReadSome(out_, stdout_)) return std::nullopt;
    }
    const size_t end = stdout_.find('\n') + 1;
    std::string line = stdout_.substr(0, end);
    stdout_.erase(0, end);
    return line;
  }

  struct Exit {
    int wait_status;
    std::string out, err;
  };
  // Reads both outputs to their end and reaps the child.
  Exit Wait() {
    std::string err;
    while (ReadSome(out_, stdout_)) {
    }
    while (ReadSome(err_, err)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return {status, stdout_, err};
  }

 private:
  static bool ReadSome(int fd, std::string& into) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool spawned_ = false;
  bool reaped_ = false;
  int out_ = -1, err_ = -1;
  std::string stdout_;
};

class ProgramTest : public EntryTest {
 protected:
  std::vector<std::string> Env() const {
    return {"ZENTROVA_PLUGIN_XML_LOG_PATH=" + (dir_ / "file-xml.log").string()};
  }
};

TEST_F(ProgramTest, VersionWithUnreadableConfigLogsAndStillPrintsTheVersion) {
  std::filesystem::create_directory(dir_ / "dir.json");  // opens, but cannot be read
  for (const std::string& path : {missing_, (dir_ / "dir.json").string()}) {
    Child child({"--config", path, "version"}, Env());
    ASSERT_TRUE(child.Spawned());
    auto exit = child.Wait();
    ASSERT_TRUE(WIFEXITED(exit.wait_status));
    EXPECT_EQ(WEXITSTATUS(exit.wait_status), 0);
    EXPECT_EQ(exit.out, "Version: 2.7.1\n");
    EXPECT_THAT(exit.err, HasSubstr(" tools ConfigEmbedding Init MergeInConfig failed: "));
    EXPECT_THAT(exit.err, HasSubstr(" Using config file: " + path + "\n"));
  }
}

TEST_F(ProgramTest, NoCommandExitsOne) {
  Child child({}, Env());
  ASSERT_TRUE(child.Spawned());
  auto exit = child.Wait();
  ASSERT_TRUE(WIFEXITED(exit.wait_status));
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 1);
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(exit.err, std::filesystem::path(FILEXML_BINARY).filename().string() +
                          ": error: A subcommand is required\n");
}

// A loopback port that was free a moment ago, and a socket holding another.
int FreePort(int* holder = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (holder)
    *holder = fd;
  else
    ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ProgramTest, RunReportsCpusAndEndsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    auto env = Env();
    env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(FreePort()));
    Child child({"--config", missing_, "run"}, env);
    ASSERT_TRUE(child.Spawned());
    auto line = child.ReadLine(std::chrono::seconds(20));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "Running with " + std::to_string(ProcessorCount()) + " CPUs\n");
    ASSERT_EQ(::kill(child.Pid(), sig), 0);
    auto exit = child.Wait();
    ASSERT_TRUE(WIFEXITED(exit.wait_status)) << "signal " << sig;
    EXPECT_EQ(WEXITSTATUS(exit.wait_status), 0);
    EXPECT_THAT(exit.out, HasSubstr("registered hook finished termination in "));
  }
}

TEST_F(ProgramTest, RunEndedByAFailingTaskExitsOne) {
  int holder = -1;
  auto env = Env();
  env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(FreePort(&holder)));
  Child child({"--config", missing_, "run"}, env);
  ASSERT_TRUE(child.Spawned());
  auto exit = child.Wait();
  ::close(holder);
  ASSERT_TRUE(WIFEXITED(exit.wait_status));
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 1);
  EXPECT_THAT(exit.out, HasSubstr("HttpServer Start ListenAndServe failed: listen tcp 127.0.0.1:"));
  EXPECT_THAT(exit.out, HasSubstr("address already in use"));
}

}  // namespace
}  // namespace cmd
