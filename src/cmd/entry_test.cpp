/*
 * Tests the program from start to end at three levels. EntryTest calls Main in this process with
 * string streams; ProgramTest starts the built binary as a Child and watches its output, exit
 * status and HTTP answers; PlatformTest adds a local platform and a message broker that the
 * service registers with and ships its log records to. Settings reach a child through environment
 * variables, and each child is given a port picked just before. Calls to Main leave process-wide
 * state behind, such as the loaded configuration and blocked signals, which Child has to undo for
 * the program it starts.
 */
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
#include <thread>

#include "cmd/commands.hpp"
#include "cmd/injector.hpp"
#include "config/config.hpp"
#include "platform-standin/platform.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/testing.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/scoped.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets a directory of its own, named after the process id so that test processes running
// side by side do not share it, and removed again afterwards.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("entry_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    // Nothing creates this file, so a test that passes the path runs on the built-in defaults.
    missing_ = (dir_ / "missing.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Outcome {
    int status;
    std::string out, err;
  };
  // Runs Main as the shell would, with "file-xml" as the program name. The arguments are plain
  // pointers, so the strings behind them must live until the call returns.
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

// Compares the complete output, headers included, with a committed file; "xml" is not a known
// format and must give the same bytes as JSON.
TEST_F(EntryTest, EchoFormatSelection) {
  // The whole output for the built-in defaults, as committed.
  const auto expected = [](const std::string& format) {
    std::ifstream in(std::string(FILEXML_SOURCE_DIR) + "/src/cmd/testdata/echo-defaults." + format);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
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
    EXPECT_EQ(r.out, expected(c.marshalled_as)) << c.marshalled_as;
  }
}

TEST_F(EntryTest, RelativeConfigPathIsReadFromTheWorkingDirectory) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Main reads it.
  std::ofstream(dir_ / "rel.json") << R"({"http": {"port": 7070}})";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  auto r = Call({"--config", "rel.json", "echo"});
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before TearDown removes the directory.
  std::filesystem::current_path(previous);
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\"port\": 7070"));
}

TEST_F(EntryTest, UnconvertibleValueStopsBeforeTheCommand) {
  // The lambda limits the variable's life to this one call; later tests load the configuration
  // again and would fail on it. "yes" cannot be converted for this setting, and since loading
  // comes before the command is dispatched, even "version" prints nothing.
  auto r = [&] {
    ::tools::testing::ScopedEnv value("ZENTROVA_PLUGIN_XML_LOG_WITH_RESPONSE", "yes");
    return Call({"--config", missing_.c_str(), "version"});
  }();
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
    // Close-on-exec keeps the four pipe descriptors themselves out of the started program; the
    // copies made by dup2 do not carry the flag and stay open as its standard output and error. A
    // write end inherited by some other child would keep the reader from seeing the end of output.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The signal mask survives exec, and an earlier Main call in this process has blocked SIGINT
    // and SIGTERM. An empty mask starts the program as a shell normally would, so that its own
    // blocking is what gets tested.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    // The owning vectors are completed before any pointer is taken: adding strings later could
    // move them and leave argv or envp dangling. Both pointer lists must end with a null.
    std::vector<std::string> owned_args = {FILEXML_BINARY};
    owned_args.insert(owned_args.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra settings go before the inherited ones: when a name occurs twice, getenv commonly
    // returns the first entry.
    std::vector<std::string> owned_env(extra_env);
    for (char** e = environ; *e; ++e) owned_env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : owned_env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // posix_spawn returns the error number itself, so 0 means success.
    spawned_ = ::posix_spawn(&pid_, FILEXML_BINARY, &actions, &attr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    // By now the parent has closed its write ends. While it held one open, reading to the end of
    // output would never finish.
    out_ = out[0];
    err_ = err[0];
  }
  // Covers a test that leaves early through a failed assertion: the child is killed and reaped, so
  // it neither keeps its port nor stays a zombie.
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
    // A fixed deadline, with the time left worked out anew on each turn, so output that trickles
    // in without a line break cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (stdout_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      // The time left is tested first because poll takes a negative timeout as "wait for ever".
      // Less than a millisecond is cut to 0 and counts as a timeout.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      if (!ReadSome(out_, stdout_)) return std::nullopt;
    }
    // Only the first line is taken; whatever was read beyond it stays in stdout_ for the next
    // ReadLine or for Wait.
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
    // The output is read before waitpid because a child blocked on a full pipe could not exit.
    // There is no timeout here: this lasts until the child's end of the pipe is closed.
    while (ReadSome(out_, stdout_)) {
    }
    while (ReadSome(err_, err)) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling this process id, which the system may give to another
    // process once the child is reaped.
    reaped_ = true;
    // Lines already handed out by ReadLine are not in this output again.
    return {status, stdout_, err};
  }

 private:
  // Blocks until there is something to read. End of output and a read error both give false, which
  // ends the callers' loops.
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

// Runs the built binary instead of calling Main; the log file is directed into the test's own
// directory.
class ProgramTest : public EntryTest {
 protected:
  std::vector<std::string> Env() const {
    return {"ZENTROVA_PLUGIN_XML_LOG_PATH=" + (dir_ / "file-xml.log").string()};
  }
};

TEST_F(ProgramTest, VersionWithUnreadableConfigLogsAndStillPrintsTheVersion) {
  std::filesystem::create_directory(dir_ / "dir.json");  // opens, but cannot be read
  // Neither a missing nor an unreadable file stops the program: the loader reports the failure on
  // standard error and the command still runs with status 0.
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
  // The error line starts with the binary's own file name, whatever the build calls it.
  EXPECT_EQ(exit.err, std::filesystem::path(FILEXML_BINARY).filename().string() +
                          ": error: A subcommand is required\n");
}

// A loopback port that was free a moment ago, and a socket holding another.
int FreePort(int* holder = nullptr) {
  // The port is left at 0 in the zeroed address, so the kernel picks a free one and getsockname
  // reads it back. With `holder` the listening socket stays open, the port stays taken, and the
  // caller has to close the descriptor.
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
  // Both signals must lead to the same orderly end.
  for (int sig : {SIGTERM, SIGINT}) {
    auto env = Env();
    env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(FreePort()));
    Child child({"--config", missing_, "run"}, env);
    ASSERT_TRUE(child.Spawned());
    // Waiting for this line makes the kill below meaningful: Main blocks the signals before Run
    // prints anything, so a signal sent now cannot end the process by its default action.
    auto line = child.ReadLine(tools::testing::kMaxTestWait);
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
  // The socket stays open until the child has exited, so its listen attempt is bound to find the
  // address in use. No signal is sent: the failing task alone has to end the run, and with status
  // 1.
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

// ---- registered with the platform stand-in, shipping to the broker -----------

// A GET on the service; the whole answer, or "" when it could not be sent.
std::string Fetch(int port, const std::string& path) {
  // "Connection: close" makes the server close after its answer, so reading until nothing comes
  // gives the whole of it. A refused connection yields an empty string, which lets callers poll a
  // service that is still starting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// A GET on the service; the status line, or "" when it could not be sent.
std::string Get(int port, const std::string& path) {
  const std::string answer = Fetch(port, path);
  return answer.substr(0, answer.find("\r\n"));
}

// GET requests on `path` answered 200, as the service's metrics count them.
long Answered(int port, const std::string& path) {
  // Looks for the sample line with this method, status and path and converts what follows its last
  // space: a line ending in "} 20" gives 20. Without such a line the count is 0. The scrape goes
  // to /metrics_v2 and so does not change the counts of other paths.
  std::istringstream metrics(Fetch(port, "/metrics_v2"));
  for (std::string line; std::getline(metrics, line);)
    if (line.starts_with("http_requests_total{") && line.find("method=\"get\"") != std::string::npos &&
        line.find("code=\"200\"") != std::string::npos && line.find("path=\"" + path + "\"") != std::string::npos)
      return std::stol(line.substr(line.rfind(' ') + 1));
  return 0;
}

// A client that sends a whole 100 MB body before it reads (Python's
// http.client does) gets the 413 the service answered before reading it.
TEST_F(ProgramTest, AnUploadTooLargeIsAnswered413ToAClientThatReadsAfterSending) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3";
  const int port = FreePort();
  auto env = Env();
  env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(port));
  Child child({"--config", missing_, "run"}, env);
  ASSERT_TRUE(child.Spawned());
  ASSERT_TRUE(child.ReadLine(tools::testing::kMaxTestWait).has_value());
  // The processor line is printed before the server listens, so the test still has to wait for a
  // first answer of any kind.
  ASSERT_TRUE(tools::testing::Eventually([&] { return !Get(port, "/api/health-check").empty(); }));
  const auto script = std::filesystem::temp_directory_path() / ("upload-" + std::to_string(::getpid()) + ".py");
  // The body is 100 << 20, or 104857600 bytes. request() sends all of it before getresponse()
  // reads, so an answer lost through an early close of the connection would show up as an
  // exception here.
  std::ofstream(script) << "import http.client, sys\n"
                           "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
                           "c.request('POST', '/api/v1/get-columns', body=b'{' * (100 << 20))\n"
                           "print(c.getresponse().status)\n";
  // Standard error is merged in, so a Python traceback lands in `out` and is shown when a check
  // fails.
  FILE* p = ::popen(("python3 " + script.string() + " " + std::to_string(port) + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  EXPECT_EQ(::pclose(p), 0) << out;
  std::filesystem::remove(script);
  EXPECT_EQ(out, "413\n");
  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  auto exit = child.Wait();
  EXPECT_TRUE(WIFEXITED(exit.wait_status) && WEXITSTATUS(exit.wait_status) == 0);
}

// With a drain, the termination signal first turns the health check to 503
// (balancers stop sending) while the service still serves what is under way
// and what still arrives, with contexts that are not cancelled; then it stops
// as usual.
TEST_F(ProgramTest, ADrainServesRequestsWhileTheHealthCheckSaysUnavailable) {
  const int port = FreePort();
  auto env = Env();
  env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(port));
  env.push_back("ZENTROVA_PLUGIN_XML_HTTP_DRAIN_SECONDS=5");
  Child child({"--config", missing_, "run"}, env);
  ASSERT_TRUE(child.Spawned());
  ASSERT_TRUE(child.ReadLine(tools::testing::kMaxTestWait).has_value());
  // Waits for a 200 in particular, so that the 503 seen later is known to come from the signal and
  // not from start-up.
  ASSERT_TRUE(tools::testing::Eventually([&] { return Get(port, "/api/health-check") == "HTTP/1.1 200 OK"; }));

  // An export under way when the signal comes: its head and half its body sent.
  const std::string body = R"([{"name":"a","column_type":"string"}])" "\n[\"x\"]\n[\"y\"]\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST /api/v1/export HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, body.size() / 2);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  EXPECT_TRUE(
      tools::testing::Eventually([&] { return Get(port, "/api/health-check") == "HTTP/1.1 503 Service Unavailable"; }));
  // A new connection made after the health check has turned to 503.
  EXPECT_EQ(Get(port, "/api/v1/info"), "HTTP/1.1 200 OK");  // still arriving: served

  const std::string rest = body.substr(body.size() / 2);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
  // "y" is in the last row, so finding it next to the closing tag shows that the delayed half was
  // read and the document finished.
  EXPECT_THAT(answer, HasSubstr("<Items><Field>y</Field></Items></xmlExportScheme>"));

  auto exit = child.Wait();
  ASSERT_TRUE(WIFEXITED(exit.wait_status));
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 0);
  EXPECT_THAT(exit.out, HasSubstr("cmd - Run draining for 5s before the shutdown"));
}

// Adds a local platform and the means to listen at the broker. Tests start the child themselves,
// because some must bind their queue first and each chooses the broker it is given.
class PlatformTest : public ProgramTest {
 protected:
  void SetUp() override {
    // The base goes first: it creates dir_, which the options below refer to.
    ProgramTest::SetUp();
    platform_standin::Options opts;
    opts.discovery_port = 0;
    opts.storage_port = 0;
    opts.files = dir_;
    auto p = platform_standin::Platform::Start(opts, [](std::string_view) {});
    // A fatal failure in SetUp makes the framework skip the test body, so tests may use platform_
    // without checking it.
    ASSERT_TRUE(p) << p.error().What();
    platform_ = std::move(*p);
    http_port_ = FreePort();
  }
  std::vector<std::string> Env(const std::string& broker, const std::string& password) const {
    auto env = ProgramTest::Env();
    const auto colon = broker.rfind(':');
    env.push_back("ZENTROVA_PLUGIN_XML_HTTP_PORT=" + std::to_string(http_port_));
    env.push_back("ZENTROVA_PLUGIN_XML_MODULE_BACK_URL=http://127.0.0.1:" + std::to_string(http_port_));
    env.push_back("ZENTROVA_PLUGIN_XML_DISCOVERY_URL=" + platform_->DiscoveryURL());
    env.push_back("ZENTROVA_PLUGIN_XML_RABBIT_MQ_HOST=" + broker.substr(0, colon));
    env.push_back("ZENTROVA_PLUGIN_XML_RABBIT_MQ_PORT=" + broker.substr(colon + 1));
    env.push_back("ZENTROVA_PLUGIN_XML_RABBIT_MQ_PASSWORD=" + password);
    return env;
  }

  // Binds a queue of the test's own to the exchange the service ships its
  // records to; before the service starts, so that it sees every record.
  void Collect() {
    namespace amqp = tools::rabbitmq::amqp;
    auto c = amqp::Connection::Dial(tools::Context(), tools::rabbitmq::testing::BrokerURL());
    // A failed ASSERT here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    ASSERT_TRUE(c) << c.error().What();
    collector_ = *c;
    auto ch = collector_->OpenChannel();
    ASSERT_TRUE(ch);
    collector_channel_ = *ch;
    // Declared here because a queue can only be bound to an exchange that exists, and the service
    // has not started yet.
    ASSERT_FALSE(collector_channel_->ExchangeDeclare({"logstash", "topic"}));
    auto q = collector_channel_->QueueDeclare({"", false, true, true});
    ASSERT_TRUE(q);
    ASSERT_FALSE(collector_channel_->QueueBind(*q, "logstash.file-xml.system", "logstash", {}));
    auto consumer = collector_channel_->Consume({*q, "", true});
    ASSERT_TRUE(consumer);
    collected_ = consumer->Deliveries;
  }

  // Sends logged requests until the record of one reaches the collector, which
  // shows the service's broker set-up done; that record, or nothing within the
  // tests' bound.
  std::optional<tools::rabbitmq::amqp::Delivery> ShippedRecord() {
    // Sends a new request on each attempt, because the record of an earlier one may have been
    // written before the service was connected to the broker. Each attempt waits at most 200 ms
    // for a delivery before the next request goes out.
    std::optional<tools::rabbitmq::amqp::Delivery> shipped;
    (void)tools::testing::Eventually([&] {
      (void)Get(http_port_, "/api/v1/info");
      auto [ctx, cancel] = tools::WithTimeout(tools::Context(), std::chrono::milliseconds(200));
      shipped = collected_->Recv(ctx);
      return shipped.has_value();
    });
    return shipped;
  }

  std::unique_ptr<platform_standin::Platform> platform_;
  int http_port_ = 0;
  // Kept as members so that connection, channel and deliveries stay alive while the test reads,
  // and so that a test can close the connection itself.
  std::shared_ptr<tools::rabbitmq::amqp::Connection> collector_;
  std::shared_ptr<tools::rabbitmq::amqp::Channel> collector_channel_;
  std::shared_ptr<tools::Channel<tools::rabbitmq::amqp::Delivery>> collected_;
};

TEST_F(PlatformTest, RegisteredServiceShipsItsRecordsToTheBroker) {
  // Has to come before the child is started, or its early records would find no queue.
  ASSERT_NO_FATAL_FAILURE(Collect());
  Child child({"--config", missing_, "run"}, Env(tools::rabbitmq::testing::BrokerAddress(), "guest"));
  ASSERT_TRUE(child.Spawned());
  ASSERT_TRUE(tools::testing::Eventually([&] { return platform_->Modules().Find("file-xml").has_value(); }));
  // The record must carry the id that the platform gave to this registration, which ties the
  // shipped text to this very instance.
  const std::uint64_t id = platform_->Modules().Find("file-xml")->id;
  // A logged request after the broker set-up reaches the exchange.
  const auto shipped = ShippedRecord();
  ASSERT_TRUE(shipped.has_value());
  EXPECT_EQ(shipped->RoutingKey, "logstash.file-xml.system");
  EXPECT_THAT(shipped->Body, HasSubstr("instanceID=" + std::to_string(id)));
  EXPECT_EQ(shipped->Body.back(), '\n');

  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  auto exit = child.Wait();
  ASSERT_TRUE(WIFEXITED(exit.wait_status));
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 0);
  EXPECT_THAT(exit.out, HasSubstr("plugin-service registry success"));
  // An orderly shutdown also removes the module from the platform again.
  EXPECT_FALSE(platform_->Modules().Find("file-xml").has_value()) << "deregistered at shutdown";
}

TEST_F(PlatformTest, UnreachableBrokerEndsTheRunWithoutShowingThePassword) {
  // The port was released just now, so nothing should be listening there and the connection is
  // refused.
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  Child child({"--config", missing_, "run"}, Env(closed, "Sup3rSecretPw"));
  ASSERT_TRUE(child.Spawned());
  auto exit = child.Wait();
  ASSERT_TRUE(WIFEXITED(exit.wait_status));
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 1);
  // The password must not appear in either output stream nor, checked further down, in the log
  // file; the error still has to name the broker's address.
  const std::string all = exit.out + exit.err;
  EXPECT_THAT(all, HasSubstr("cmd - registerService broker " + closed + " could not be reached: "
                             "di - provideRabbit Dial failed: di provideRabbit Dial failed: "));
  EXPECT_THAT(all, Not(HasSubstr("Sup3rSecretPw")));
  std::ifstream log(dir_ / "file-xml.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_THAT(text.str(), Not(HasSubstr("Sup3rSecretPw")));
  EXPECT_FALSE(platform_->Modules().Find("file-xml").has_value()) << "deregistered at shutdown";
}

TEST_F(PlatformTest, BrokerOutageKeepsHealthAnsweringAndSigtermEndsTheRun) {
  ASSERT_NO_FATAL_FAILURE(Collect());
  Child child({"--config", missing_, "run"}, Env(tools::rabbitmq::testing::BrokerAddress(), "guest"));
  ASSERT_TRUE(child.Spawned());
  ASSERT_TRUE(tools::testing::Eventually([&] { return platform_->Modules().Find("file-xml").has_value(); }));
  // The broker set-up is done once a logged request's record reaches it.
  ASSERT_TRUE(ShippedRecord().has_value());
  // The test's own connection is closed while the broker still runs, so this is an ordinary close.
  ASSERT_FALSE(collector_->Close());
  ASSERT_EQ(Get(http_port_, "/api/v1/info"), "HTTP/1.1 200 OK");
  tools::rabbitmq::testing::StopBroker();

  // Logged requests are answered while their records wait for the broker;
  // polled routes are not logged and answer at once all the same.
  const long before = Answered(http_port_, "/api/v1/info");
  std::vector<std::thread> waiting;
  // Each request has a thread of its own, so one that is slow to be answered does not hold up the
  // others.
  for (int i = 0; i < 20; ++i) waiting.emplace_back([&] { (void)Get(http_port_, "/api/v1/info"); });
  EXPECT_TRUE(tools::testing::Eventually([&] { return Answered(http_port_, "/api/v1/info") == before + 20; }))
      << Answered(http_port_, "/api/v1/info") - before;
  for (const std::string path : {"/api/health-check", "/metrics_v2"}) {
    // Measured for each path separately: 100 ms leaves no room for waiting on a broker that is
    // down.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(http_port_, path), "HTTP/1.1 200 OK") << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << path;
  }

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(child.Pid(), SIGTERM), 0);
  auto exit = child.Wait();
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined after the child has ended, when its side of any connection still open is closed and no
  // reader can stay blocked.
  for (auto& t : waiting) t.join();
  // Comes before the assertions, because a failed one leaves the test and later tests need the
  // broker running.
  tools::rabbitmq::testing::StartBroker();
  // A failure prints at most the last 4000 characters of standard error; the test on the size
  // keeps the subtraction from wrapping round for shorter output.
  ASSERT_TRUE(WIFEXITED(exit.wait_status)) << "signal " << WTERMSIG(exit.wait_status) << "\n"
                                           << exit.err.substr(exit.err.size() > 4000 ? exit.err.size() - 4000 : 0);
  EXPECT_EQ(WEXITSTATUS(exit.wait_status), 0);
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_THAT(exit.out, HasSubstr("termination in "));
  EXPECT_THAT(exit.out, HasSubstr("httpServer"));
}

TEST(MustProvide, SecondProviderEndsTheProcessWithOneDatedLine) {
  // This style runs the test binary again for the death test instead of only forking, so the child
  // does not inherit locks held by threads that no longer exist in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // earlier tests left threads running
  // Both calls register a provider for the same type, int; the second must end the process, so the
  // statement never returns normally.
  auto provide = [](tools::di::Container& c) {
    MustProvide<int>(c, [](tools::di::Container&) -> tools::Result<std::shared_ptr<int>> {
      return std::make_shared<int>(1);
    });
  };
  // The pattern is anchored at both ends and allows no line break before the last character, so
  // anything printed beyond the one line fails the test.
  EXPECT_EXIT(
      {
        tools::di::Container c;
        provide(c);
        provide(c);
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} di: provider already registered for [^\n]*\n$");
}

}  // namespace
}  // namespace cmd
