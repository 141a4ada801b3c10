/*
 * Tests the store that builds zip archives page by page in a shared folder, using several store
 * objects over one directory to stand in for replicas of the service. A test creates an archive,
 * adds pages through steps that write entries, and ends it with a download that is read back with
 * minizip and, where present, python3. Faults are made for real: locks held by forked children, a
 * process killed in the middle of a page, a file size limit, stray bytes appended to the files.
 * File ages are set on disk, while the sweep interval runs on simulated time, so no test waits for
 * hours to pass.
 */
#include "internal/export-tools/shared_archives.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <random>
#include <sstream>
#include <thread>

#include "internal/export-tools/test_fakes.hpp"
#include "internal/plugin-use-case/errors.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/logger.hpp"
#include "tools/testing/simulated_time.hpp"

// POSIX leaves this variable for the program to declare; the killed-replica case copies it into
// the environment of its child.
extern char** environ;

namespace internal::export_tools {
namespace {

using plugin_use_case::ErrArchiveNotExist;
using testing::OpenFds;
using testing::ReadWith;
using testing::ReadZip;
using testing::SaveFile;
using testing::TestDir;
using testing::ZipEntry;
using ::tools::testing::Eventually;
using ::tools::testing::RecordingLogger;
using ::tools::testing::SimulatedTime;
using namespace std::chrono_literals;

// Set for the child process of the test of a replica killed in the middle of
// a page: "<folder>\n<archive id>\n<file to create once the page is under way>".
constexpr const char* kHalfPageEnv = "FILEXML_TEST_HALF_PAGE";

// The seed is fixed, so equal lengths give equal bytes and a test can call this again to get the
// expected data. Such bytes hardly compress, so a large page also takes a large amount of space in
// the folder.
std::string Random(std::size_t n) {
  std::mt19937 rng(11);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The step holds copies of both strings, so it can run after the caller's arguments are gone. An
// empty text still makes an entry, and an error from Create or Write becomes the step's result.
SharedArchives::Step Page(std::string name, std::string text) {
  return [name, text](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
    auto w = zip.Create(name);
    if (!w) return w.error();
    return (*w)->Write(text);
  };
}

// A file that is missing or cannot be examined counts as 0 bytes, the same as an empty one.
std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Creates the file when it is missing, so it serves both to damage an archive and to plant a lone
// file. The temporary stream closes at the end of the statement, so the bytes are in the file on
// return.
void Append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// Sets a file's modification time `ago` in the past.
void Age(const std::string& path, std::chrono::seconds ago) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Counted back from the real clock, not from the simulated one, and applied to access and
  // modification time alike.
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Replicas are locals of the test bodies, so they go before the folder, logger and clock they were
// given. Downloads are unpacked in read_dir, which keeps dir free of anything but what the store
// and the tests put there.
class SharedArchivesTest : public ::testing::Test {
 protected:
  // A replica of the service: a store of its own over the same folder.
  std::unique_ptr<SharedArchives> Replica(std::int64_t max_open = 0) {
    // Archives expire after an hour. With an interval of zero the replica must leave no timer
    // pending: the sweep test counts exactly one while such a replica is still alive.
    return std::make_unique<SharedArchives>(dir.path(), log, time, max_open, std::chrono::hours(1),
                                            std::chrono::seconds(0));
  }
  std::string DataOf(const std::string& id) const { return dir.path() + "/" + id + ".zip"; }
  std::string IndexOf(const std::string& id) const { return dir.path() + "/" + id + ".idx"; }

  // The archive downloaded, as the readers see it; checks that python3's
  // zipfile reads every entry too.
  std::vector<ZipEntry> Download(SharedArchives& s, const std::string& id) {
    // Finish ends the archive, so this helper works once per id.
    auto file = s.Finish(ctx, id);
    EXPECT_TRUE(file) << file.error().What();
    if (!file) return {};
    auto bytes = ::tools::ReadAllFrom(**file);
    EXPECT_FALSE((*file)->Close());
    std::vector<ZipEntry> entries;
    // An archive without entries is 22 bytes, a 4-byte signature and 18 zeros. It is recognised
    // here and not passed on to the zip readers.
    if (bytes.value_or("") == std::string("PK\x05\x06") + std::string(18, '\0')) return entries;
    EXPECT_TRUE(ReadZip(bytes.value_or(""), read_dir.path(), entries));
    const std::string path = read_dir.path() + "/" + id + ".zip";
    EXPECT_TRUE(SaveFile(path, bytes.value_or("")));
    const std::string python = ReadWith("python3", path);
    std::string want;
    // Built in the format the python script prints, a size and a name per line: an entry "before"
    // holding "b" gives "1 before". Both readers must therefore agree on order, names and sizes.
    for (const auto& e : entries) want += std::to_string(e.data.size()) + " " + e.name + "\n";
    // Empty output means python3 is missing, and the comparison is left out. A python failure
    // comes back as text starting with "failed: " and so does not match.
    if (!python.empty()) {
      EXPECT_EQ(python, want);
    }
    return entries;
  }
  static std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  const ::tools::Context ctx = ::tools::Context::Background();
  TestDir dir, read_dir;
  RecordingLogger log;
  SimulatedTime time;
};

TEST(ArchiveIdTest, OnlyVersion4UuidTextNamesAnArchive) {
  // Ids are random, so several are drawn. The pattern fixes the version digit to 4 and the variant
  // digit to 8, 9, a or b.
  for (int i = 0; i < 20; ++i) {
    const std::string id = NewArchiveId();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(IsArchiveId(id));
  }
  // Ids become file names in the folder, so path characters must not get through. The other cases
  // are near misses: one digit short, upper case, a suffix, and a plus sign in place of the first
  // dash.
  for (std::string_view bad : {"", "../../etc/passwd", "0f0e2a5c-6a4e-4c37-9e0b-6d2c3f9b1a2",
                               "0F0E2A5C-6A4E-4C37-9E0B-6D2C3F9B1A2D", "0f0e2a5c-6a4e-4c37-9e0b-6d2c3f9b1a2d.zip",
                               "0f0e2a5c+6a4e-4c37-9e0b-6d2c3f9b1a2d", "../0e2a5c-6a4e-4c37-9e0b-6d2c3f9b1a2d"})
    EXPECT_FALSE(IsArchiveId(bad)) << bad;
}

// Pages from any replica, replicas that come and go between them (a restart
// keeps nothing but the folder), then one download that ends the archive for
// all of them and leaves the folder empty.
TEST_F(SharedArchivesTest, AnyReplicaContinuesTheArchiveAndTheDownloadEndsItEverywhere) {
  auto a = Replica();
  auto b = Replica();
  // Counted once the replicas exist, so that whatever they hold for themselves is part of the
  // baseline.
  const int fds = OpenFds();
  auto id = a->Create(ctx);
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_TRUE(IsArchiveId(*id));
  ASSERT_FALSE(a->Do(ctx, *id, Page("first", "1")));
  ASSERT_FALSE(b->Do(ctx, *id, Page("Отчёт", std::string(300000, 'z'))));
  a = Replica();  // restarted
  ASSERT_FALSE(a->Do(ctx, *id, Page("third", Random(50000))));
  EXPECT_EQ(OpenFds(), fds) << "nothing of an archive is held open between requests";
  std::vector<std::string> files;
  for (const auto& f : dir.Files()) files.push_back(std::filesystem::path(f).filename().string());
  // Directory order is unspecified; sorted, the index comes before the data file.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{*id + ".idx", *id + ".zip"}));

  auto file = b->Finish(ctx, *id);
  ASSERT_TRUE(file) << file.error().What();
  // The names are gone but the open descriptor still reaches the data, which is read only further
  // down, after every replica has refused the id.
  EXPECT_TRUE(dir.Files().empty()) << "gone from the folder before it is read";
  EXPECT_EQ(a->Do(ctx, *id, Page("late", "")), ErrArchiveNotExist);
  EXPECT_EQ(a->Finish(ctx, *id).error(), ErrArchiveNotExist);
  EXPECT_EQ(b->Finish(ctx, *id).error(), ErrArchiveNotExist);
  auto bytes = ::tools::ReadAllFrom(**file);
  ASSERT_TRUE(bytes);
  EXPECT_FALSE((*file)->Close());
  EXPECT_EQ(OpenFds(), fds);
  std::vector<ZipEntry> entries;
  ASSERT_TRUE(ReadZip(*bytes, read_dir.path(), entries));
  EXPECT_EQ(Names(entries), (std::vector<std::string>{"first", "Отчёт", "third"}));
  EXPECT_EQ(entries[1].data, std::string(300000, 'z'));
  // Bit 11 of the zip flags marks the entry name as UTF-8, which the Cyrillic name needs to be
  // read correctly.
  EXPECT_EQ(entries[1].flag & 0x800, 0x800u);
  EXPECT_EQ(entries[2].data, Random(50000));

  // An empty archive downloads as the end record alone.
  id = b->Create(ctx);
  ASSERT_TRUE(id);
  EXPECT_TRUE(Download(*a, *id).empty());
  EXPECT_TRUE(dir.Files().empty());
}

// One request per archive across replicas: the others are refused at once,
// and the archive is free again when the request ends.
TEST_F(SharedArchivesTest, ABusyArchiveIsRefusedAtOnceByEveryReplica) {
  auto a = Replica();
  auto b = Replica();
  const std::string id = *a->Create(ctx);
  std::latch inside(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The first request runs on its own thread and stops inside its step. The latch tells the test
  // that the archive is held, and the future keeps it held until the test lets go.
  auto page = std::async(std::launch::async, [&] {
    return a->Do(ctx, id, [&](const ::tools::Context& c, ZipWriter& zip) {
      inside.count_down();
      released.wait();
      return Page("slow", "s")(c, zip);
    });
  });
  inside.wait();
  // The holder is released only after these calls, so one that waited for the archive could not
  // succeed; it would hang or overrun the second allowed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->Do(ctx, id, Page("p", "")), ErrArchiveNotExist);
  EXPECT_EQ(b->Finish(ctx, id).error(), ErrArchiveNotExist);
  EXPECT_EQ(a->Do(ctx, id, Page("p", "")), ErrArchiveNotExist) << "the same replica too";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  release.set_value();
  EXPECT_FALSE(page.get());
  ASSERT_FALSE(b->Do(ctx, id, Page("next", "n")));
  EXPECT_EQ(Names(Download(*b, id)), (std::vector<std::string>{"slow", "next"}));
}

// The lock is the file system's: a process that dies holding it lets go.
TEST_F(SharedArchivesTest, ALockDiesWithItsHolder) {
  auto a = Replica();
  const std::string id = *a->Create(ctx);
  const std::string path = DataOf(id);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: the parent has threads.
    const int fd = ::open(path.c_str(), O_RDWR);
    // Start and length stay zero, which covers the whole file however long it grows. The lock
    // belongs to the open file description, and the child opened the file after the fork, so the
    // parent has no share in it that could keep the lock alive.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const char ok = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Reading the byte waits until the child has tried to lock. With the parent's write end closed,
  // a child that died early gives end of file instead of a hang.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, '1');
  EXPECT_EQ(a->Do(ctx, id, Page("while held", "")), ErrArchiveNotExist);
  ::kill(child, SIGKILL);
  // Once the child is reaped its descriptors are closed, so the next request cannot still meet the
  // lock.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_FALSE(a->Do(ctx, id, Page("after", "x")));
  EXPECT_EQ(Names(Download(*a, id)), (std::vector<std::string>{"after"}));
}

// Run as a child process by the test below: a replica that dies (SIGKILL) in
// the middle of a page, after some of its bytes reached the folder.
TEST(SharedArchivesChild, DiesHalfWayThroughAPage) {
  // An ordinary run has no such variable and skips this test; only the parent's spawn sets it.
  const char* spec = std::getenv(kHalfPageEnv);
  if (spec == nullptr) GTEST_SKIP() << "run as a child process by SharedArchivesTest";
  std::istringstream in(spec);
  std::string folder, id, marker;
  std::getline(in, folder);
  std::getline(in, id);
  std::getline(in, marker);
  RecordingLogger quiet(RecordingLogger::Mode::kQuiet);
  SimulatedTime time;
  SharedArchives s(folder, quiet, time, 0, std::chrono::hours(1), std::chrono::seconds(0));
  (void)s.Do(::tools::Context::Background(), id, [&](const ::tools::Context&, ZipWriter& zip) -> ::tools::Error {
    auto w = zip.Create("dying");
    if (!w) return w.error();
    if (auto err = (*w)->Write(Random(1 << 20))) return err;  // past the compressor's output buffer
    // Only the file's existence matters. It is created after Write has returned, so the parent
    // does not kill the child before the page's bytes were handed over.
    std::ofstream{marker};
    // The step never returns, so Do gets no chance to cut the page off itself, and the cleanup
    // falls to the next request.
    for (;;) ::pause();
  });
  ADD_FAILURE() << "not killed";
}

// Whatever a page that did not finish left in the folder is cut before the
// next request: the archive holds the pages answered, nothing else.
TEST_F(SharedArchivesTest, APageThatFailedOrDiedHalfWayIsNotInTheArchive) {
  // Each fault gets an archive that already holds one finished page, and may spoil the folder in
  // any way. The loop at the end then expects the same outcome for every case.
  struct Case {
    std::string name;
    std::function<void(SharedArchives&, const std::string& id)> fault;
  };
  const std::vector<Case> cases = {
      {"the page's request failed",
       [&](SharedArchives& s, const std::string& id) {
         const auto before = SizeOf(DataOf(id));
         ::tools::Error err = s.Do(ctx, id, [](const ::tools::Context& c, ZipWriter& zip) -> ::tools::Error {
           // The entry is written in full before the step fails, so there are bytes in the file to
           // cut.
           if (auto err = Page("bad", Random(500000))(c, zip)) return err;
           return ::tools::Error::New("bad row");
         });
         EXPECT_EQ(err.What(), "export_tools ZipArchivesManager DoForArchive cb failed: bad row");
         EXPECT_EQ(SizeOf(DataOf(id)), before) << "cut at once";
       }},
      {"the disk filled up",
       [&](SharedArchives& s, const std::string& id) {
         // The file size limit fails a write as a full disk would (EFBIG for ENOSPC).
         const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
         // The limit holds for the whole process, so it is restored before anything is checked.
         // Only the soft limit is lowered, which lets it be raised again without privileges.
         // SIGXFSZ is ignored meanwhile, since by default it would kill the test instead of
         // letting write fail.
         rlimit old{};
         ::getrlimit(RLIMIT_FSIZE, &old);
         rlimit lim = old;
         // Leaves room for 100000 more bytes, while the page has 1048576 that hardly compress, so
         // a write fails part of the way through.
         lim.rlim_cur = SizeOf(DataOf(id)) + 100000;
         ::setrlimit(RLIMIT_FSIZE, &lim);
         ::tools::Error err = s.Do(ctx, id, Page("too big", Random(1 << 20)));
         ::setrlimit(RLIMIT_FSIZE, &old);
         std::signal(SIGXFSZ, old_handler);
         EXPECT_THAT(err.What(), ::testing::HasSubstr("file too large"));
       }},
      {"garbage past the entries and half a record in the index",
       [&](SharedArchives&, const std::string& id) {
         Append(DataOf(id), "PK\x03\x04" + Random(70000));
         // The length is passed explicitly because the bytes contain zeros. The first four read as
         // 46 in little-endian order, but only one byte follows.
         Append(IndexOf(id), std::string("\x2e\x00\x00\x00\x99", 5));
       }},
      {"a whole record that does not check",
       [&](SharedArchives&, const std::string& id) {
         Append(DataOf(id), Random(1000));
         // Here the size is right: 0x2e is 46, the 4 signature bytes plus 42 zeros. Length alone
         // does not give the record away, so its contents have to be checked; "crc!" stands where
         // the checksum would be.
         std::string rec = std::string("\x2e\x00\x00\x00", 4) + std::string(8, '\x01') + "PK\x01\x02" +
                           std::string(42, '\0') + "crc!";
         Append(IndexOf(id), rec);
       }},
      {"the replica was killed in the middle of the page",
       [&](SharedArchives&, const std::string& id) {
         const std::string marker = read_dir.path() + "/under-way";
         const std::string env = std::string(kHalfPageEnv) + "=" + dir.path() + "\n" + id + "\n" + marker;
         // Placed ahead of the inherited variables, so that getenv in the child finds this one
         // first.
         std::vector<std::string> envs = {env};
         for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
         // The pointers are taken only once envs is complete, because growing the vector may move
         // its strings. The list must end with a null pointer.
         std::vector<char*> envp;
         for (auto& e : envs) envp.push_back(e.data());
         envp.push_back(nullptr);
         // The child is this same test binary, filtered down to the one test that plays the dying
         // replica.
         std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
         std::string filter = "--gtest_filter=SharedArchivesChild.DiesHalfWayThroughAPage";
         char* argv[] = {exe.data(), filter.data(), nullptr};
         const auto before = SizeOf(DataOf(id));
         pid_t child = 0;
         ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
         // The result is kept and asserted only after the child has been killed and reaped, so a
         // timeout leaves no process behind.
         const bool under_way = Eventually([&] { return std::filesystem::exists(marker); });
         ::kill(child, SIGKILL);
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         ASSERT_TRUE(under_way);
         // Confirms that the signal ended the child, not an exit of its own.
         EXPECT_TRUE(WIFSIGNALED(status));
         EXPECT_GT(SizeOf(DataOf(id)), before + 100000) << "the page's bytes reached the folder";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Replica();
    const std::string id = *s->Create(ctx);
    ASSERT_FALSE(s->Do(ctx, id, Page("before", "b")));
    // An ASSERT that fails inside a fault leaves only that function, so the checks below still
    // run.
    c.fault(*s, id);
    // A new replica knows nothing of the fault and has to find the end of the good pages from the
    // folder alone.
    auto next = Replica();
    ASSERT_FALSE(next->Do(ctx, id, Page("after", "a")));
    const auto entries = Download(*next, id);
    EXPECT_EQ(Names(entries), (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(dir.Files().empty());
  }
}

// With a limit of one hour, the sweep must take the idle archive and the old index without an
// archive. It must leave the new archive, the old one in use, the new lone index and the unrelated
// old file, which makes six files in all.
TEST_F(SharedArchivesTest, IdleArchivesAndLeftoversAreSweptByAnyReplica) {
  auto a = Replica();
  const std::string idle = *a->Create(ctx);
  ASSERT_FALSE(a->Do(ctx, idle, Page("p", "x")));
  const std::string fresh = *a->Create(ctx);
  const std::string busy = *a->Create(ctx);
  // Only the data file is aged. The idle archive's index is still new and yet goes with it, so the
  // age of the data file decides.
  for (const auto& id : {idle, busy}) Age(DataOf(id), 2h);
  const std::string gone = NewArchiveId();  // an index whose archive never came, or went
  const std::string just_made = NewArchiveId();
  Append(IndexOf(gone), "FXZIDX1\n");
  Age(IndexOf(gone), 2h);
  Append(IndexOf(just_made), "FXZIDX1\n");
  Append(dir.path() + "/notes.txt", "not an archive");
  Age(dir.path() + "/notes.txt", 2h);

  std::latch inside(1);
  std::promise<void> release;
  auto page = std::async(std::launch::async, [&, r = release.get_future().share()] {
    return a->Do(ctx, busy, [&](const ::tools::Context&, ZipWriter&) {
      inside.count_down();
      r.wait();
      return ::tools::Error();
    });
  });
  // The sweep has to meet the busy archive while its request is running, or its age alone would
  // get it removed.
  inside.wait();
  Replica()->Sweep();
  release.set_value();
  EXPECT_FALSE(page.get());

  std::vector<std::string> left;
  for (const auto& f : dir.Files()) left.push_back(std::filesystem::path(f).filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want = {fresh + ".idx", fresh + ".zip",     busy + ".idx",
                                   busy + ".zip",  just_made + ".idx", "notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(
      log.Messages(::tools::Level::kWarning),
      std::vector<std::string>{"export_tools ZipArchivesManager archive " + idle + " removed: untouched for 1h0m0s"});
  EXPECT_EQ(log.Count("export_tools ZipArchivesManager removed " + IndexOf(gone) + ", left without its archive"), 1u);
  EXPECT_EQ(a->Do(ctx, idle, Page("late", "")), ErrArchiveNotExist);
  EXPECT_FALSE(a->Do(ctx, fresh, Page("p", "")));

  // Every replica sweeps on a thread of its own, without being asked: at
  // once, then each interval after a sweep ends.
  Age(DataOf(busy), 2h);
  const auto every = 5min;
  SharedArchives sweeping(dir.path(), log, time, 0, std::chrono::hours(1), every);
  // The next timer is set when a sweep ends, so one pending timer also means that the file checks
  // below see a finished sweep.
  ASSERT_TRUE(Eventually([&] { return time.Pending() == 1; })) << "the first sweep is over and the next one due";
  EXPECT_FALSE(std::filesystem::exists(DataOf(busy)));
  EXPECT_TRUE(std::filesystem::exists(DataOf(fresh)));
  // Aged after the first sweep, so only the second can remove it.
  Age(DataOf(fresh), 2h);
  // Stops one nanosecond short of five minutes; the nanosecond added next makes the sweep due.
  time.Advance(every - 1ns);
  EXPECT_EQ(time.Pending(), 1u) << "no sweep before the interval";
  time.Advance(1ns);
  // The sweep runs on another thread, so the test waits for its log line before looking at the
  // folder.
  ASSERT_TRUE(log.WaitForCount("archive " + fresh + " removed: untouched for", 1));
  EXPECT_FALSE(std::filesystem::exists(DataOf(fresh)));
}

// The bound counts the folder's archives, whichever replica made them.
TEST_F(SharedArchivesTest, TheBoundOfOpenArchivesCountsTheFolder) {
  auto a = Replica(2);
  auto b = Replica(2);
  const std::string first = *a->Create(ctx);
  ASSERT_TRUE(b->Create(ctx));
  // Each replica has made just one archive, below its bound of 2, yet both are refused because the
  // folder holds two.
  for (auto* s : {a.get(), b.get()}) {
    auto id = s->Create(ctx);
    ASSERT_FALSE(id);
    const auto* se = ::tools::As<::tools::server_errors::ServiceError>(id.error());
    ASSERT_NE(se, nullptr) << id.error().What();
    EXPECT_EQ(se->HttpCode, 503);
    EXPECT_EQ(se->Message, "too many open archives");
  }
  // Two archives of two files each: the refused calls left nothing behind.
  EXPECT_EQ(dir.Files().size(), 4u);
  ASSERT_FALSE(b->Do(ctx, first, Page("p", "")));  // the archives there go on
  (void)Download(*b, first);
  // The download ended one of the two archives, which makes room for a new one.
  EXPECT_TRUE(a->Create(ctx));
}

// Errors other than a missing archive must reach the caller with the operation, the path and the
// system's reason, not as ErrArchiveNotExist.
TEST_F(SharedArchivesTest, FolderFailuresAreWrapped) {
  // A folder in the place of the archive's data file cannot be opened for writing.
  auto a = Replica();
  const std::string id = NewArchiveId();
  std::filesystem::create_directory(DataOf(id));
  EXPECT_EQ(a->Do(ctx, id, Page("p", "")).What(),
            "export_tools ZipArchivesManager DoForArchive Open failed: open " + DataOf(id) + ": is a directory");
  EXPECT_EQ(a->Finish(ctx, id).error().What(),
            "export_tools ZipArchivesManager FinishArchive Open failed: open " + DataOf(id) + ": is a directory");
  std::filesystem::remove(DataOf(id));
  // A file in the place of the folder.
  Append(dir.path() + "/notes.txt", "x");
  // A regular file in the middle of the path makes the open fail with "not a directory". Building
  // the store over such a path raises nothing; the error appears at Create.
  SharedArchives s(dir.path() + "/notes.txt/x", log, time, 0, std::chrono::hours(1), std::chrono::seconds(0));
  EXPECT_THAT(
      s.Create(ctx).error().What(),
      ::testing::MatchesRegex("export_tools ZipArchivesManager CreateArchive Create failed: open .*/notes.txt/x/"
                              "[0-9a-f-]+.idx: not a directory"));
}

}  // namespace
}  // namespace internal::export_tools
