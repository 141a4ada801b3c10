/*
 * Tests name resolution and reading against a real directory tree built anew for each test. SetUp
 * lays out files, links and a FIFO under a temporary directory and keeps the canonical root, which
 * the tests hand to OpenStored; TearDown removes the tree. One table lists names that must open
 * with their exact content, another pairs refused names with the error expected. CanonicalDir is
 * also tested directly.
 */
#include "platform-standin/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform_standin {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// <tmp>/root is served; <tmp>/outside holds what must never be reachable.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/standin_files_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    fs::create_directories(tmp_ / "root" / "sub");
    fs::create_directories(tmp_ / "outside");
    WriteFile(tmp_ / "root" / "a.xml", "<a/>");
    WriteFile(tmp_ / "root" / "sub" / "b c.xml", "<b/>");
    WriteFile(tmp_ / "outside" / "secret.txt", "secret");
    // inlink.xml stays inside root, while outlink.txt and outdir lead out of it, one to a file and
    // one to a directory.
    fs::create_symlink("a.xml", tmp_ / "root" / "inlink.xml");
    fs::create_symlink(tmp_ / "outside" / "secret.txt", tmp_ / "root" / "outlink.txt");
    fs::create_symlink("../outside", tmp_ / "root" / "outdir");
    ASSERT_EQ(::mkfifo((tmp_ / "root" / "fifo").c_str(), 0600), 0);
    // Resolved because the temporary path may itself contain a link, and OpenStored's comparison
    // would then not match.
    auto root = CanonicalDir(tmp_ / "root");
    ASSERT_TRUE(root) << root.error().What();
    root_ = *root;
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path tmp_, root_;
};

std::string ReadAll(StoredFile& f) {
  std::string out;
  char buf[3];  // small, so that several reads are needed
  // "<a/>" arrives as 3 bytes, then 1, then 0 for the end.
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    EXPECT_TRUE(n);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(FilesTest, OpensFilesInsideTheDirectory) {
  struct Case {
    std::string name, want;
  };
  for (const Case& c : {Case{"a.xml", "<a/>"}, Case{"sub/b c.xml", "<b/>"},
                        Case{"./sub//b c.xml", "<b/>"}, Case{"inlink.xml", "<a/>"}}) {
    SCOPED_TRACE(c.name);
    auto f = OpenStored(root_, c.name);
    ASSERT_TRUE(f) << f.error().What();
    EXPECT_EQ(f->Size(), c.want.size());
    EXPECT_EQ(ReadAll(*f), c.want);
  }
}

TEST_F(FilesTest, RefusesNamesThatLeaveTheDirectoryOrAreNoRegularFile) {
  struct Case {
    std::string name;
    const Error* want;
  };
  const std::string outside = (tmp_ / "outside" / "secret.txt").string();
  for (const Case& c : {
           // In the NUL case the explicit length 10 keeps the whole string; without it the name
           // would be "a.xml", which opens.
           Case{"../outside/secret.txt", &ErrInvalidPath},
           Case{"sub/../../outside/secret.txt", &ErrInvalidPath},
           Case{"sub/../a.xml", &ErrInvalidPath},  // refused by its form, though it stays inside
           Case{"..", &ErrInvalidPath}, Case{outside, &ErrInvalidPath},
           Case{std::string("a.xml\0.txt", 10), &ErrInvalidPath},
           Case{"outlink.txt", &ErrFileNotFound}, Case{"outdir/secret.txt", &ErrFileNotFound},
           Case{"missing.xml", &ErrFileNotFound}, Case{"", &ErrFileNotFound},
           Case{".", &ErrFileNotFound}, Case{"sub", &ErrFileNotFound},
           Case{"fifo", &ErrFileNotFound},  // must not block either
       }) {
    SCOPED_TRACE(c.name);
    auto f = OpenStored(root_, c.name);
    ASSERT_FALSE(f);
    EXPECT_TRUE(Is(f.error(), *c.want)) << f.error().What();
  }
}

TEST_F(FilesTest, CanonicalDirRejectsWhatIsNoDirectory) {
  EXPECT_FALSE(CanonicalDir(tmp_ / "missing"));
  EXPECT_FALSE(CanonicalDir(tmp_ / "root" / "a.xml"));
  // A link is accepted as the directory itself: it is resolved, not confined to root.
  auto via_link = CanonicalDir(tmp_ / "root" / "outdir");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, fs::canonical(tmp_ / "outside"));
}

}  // namespace
}  // namespace platform_standin
