/*
 * Checks how bytes are cut into log lines, first with the splitter alone and then through a pipe
 * with its reader thread. The table test feeds chunks and compares what the callback collected;
 * the pipe test shares a vector with the callback under a mutex and waits for three lines.
 */
#include "tools/logging/system-logger/pipe_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tools::logging {
namespace {

TEST(LineSplitterTest, SplitsLinesAndCutsLongOnes) {
  const std::string big(kMaxPipeLine, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"crlf and tail", {"a\nb\r\nc"}, {"a", "b", "c"}},
      {"blank lines kept", {"\n\r\n"}, {"", ""}},
      {"line across chunks", {"ab", "c\nd", "e\n"}, {"abc", "de"}},
      {"line of exactly max", {big + "\n"}, {big}},
      {"line of exactly max with crlf", {big + "\r\n"}, {big}},
      {"longer line cut", {big + "yz\n"}, {big, "yz"}},
      {"long line across chunks",
       {big.substr(0, 100), big.substr(100) + "12", "3\n"},
       {big, "123"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    LineSplitter s([&](std::string line) { got.push_back(std::move(line)); });
    for (const auto& chunk : c.chunks) s.Feed(chunk);
    // Hands over an unterminated tail, such as "c" in the first case.
    s.Finish();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PipeWriterTest, ReaderThreadHandsOverLinesWrittenThroughWriteAndFd) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto w = NewPipeWriter(
      [&](std::string line) {
        std::lock_guard lk(mu);
        lines.push_back(std::move(line));
        cv.notify_all();
      },
      [](const tools::Error&) { ADD_FAILURE() << "no read error expected"; });
  ASSERT_GE(w->Fd(), 0);
  ASSERT_FALSE(w->Write("one\ntw"));
  // Completes the "tw" sent through Write, so both routes must feed one stream. The 8 bytes are
  // "o", CR, LF and the five of "three".
  ASSERT_EQ(::write(w->Fd(), "o\r\nthree", 8), 8);
  // "three" has no newline, so it takes the end of the stream to deliver it.
  w->Close();
  EXPECT_TRUE(w->Write("late\n"));

  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return lines.size() >= 3; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace tools::logging
