/*
 * Tests the pipe and the multipart writer separately. The pipe tests run a producer on its own
 * thread, since a Write can wait for the reader, and check how closing either end reaches the
 * other. The writer test collects a whole form in a string and compares it byte for byte.
 */
#include "tools/remote/multipart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tools/remote/pipe.hpp"
#include "tools/testing/eventually.hpp"
#include "tools/testing/threads.hpp"

namespace tools::remote {
namespace {

TEST(PipeTest, HandsOverBytesAndTheWritersClose) {
  auto [r, w] = NewPipe();
  std::thread producer([w = w] {
    (void)w->Write("hello ");
    (void)w->Write("world");
    EXPECT_FALSE(w->Close());
  });
  // Reads while the producer is still running; joining first could wait forever on a Write that
  // nobody reads.
  auto all = ReadAllFrom(*r);
  producer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "hello world");
}

TEST(PipeTest, FirstCloseDecidesWhatTheOtherEndSees) {
  const Error boom = Error::New("boom");
  {
    auto [r, w] = NewPipe();
    w->CloseWithError(boom);
    // The second close must not replace the first error: the read below still has to report boom.
    w->CloseWithError(Error::New("later"));
    char buf[4];
    auto n = r->Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), boom);
  }
  {
    // A reader that goes away unblocks a writer waiting in Write.
    auto [r, w] = NewPipe();
    Result<std::size_t> got;
    // Filled in by the producer itself, so the main thread can watch that very thread until it
    // sleeps.
    std::atomic<pid_t> producer_id{0};
    std::thread producer([&, w = w] {
      producer_id = ::tools::testing::ThisThreadId();
      got = w->Write("never read");
    });
    // The writer is asleep in Write when the reader goes.
    EXPECT_TRUE(::tools::testing::Eventually([&] { return ::tools::testing::Blocked(producer_id); }));
    r->CloseWithError(boom);
    producer.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), boom);
    EXPECT_EQ(w->Write("x").error(), boom);
  }
}

class StringWriter final : public Writer {
 public:
  Result<std::size_t> Write(std::string_view data) override {
    out += data;
    return data.size();
  }
  std::string out;
};

TEST(MultipartWriterTest, WritesFileAndFieldParts) {
  StringWriter sink;
  MultipartWriter mw(sink);
  ASSERT_EQ(mw.Boundary().size(), 60u);
  EXPECT_EQ(mw.FormDataContentType(), "multipart/form-data; boundary=" + mw.Boundary());
  ASSERT_FALSE(mw.CreateFormFile("file", "a \"b\".xml"));
  ASSERT_TRUE(mw.Write("<a/>"));
  ASSERT_FALSE(mw.WriteField("time_to_live_nanoseconds", "60000000000"));
  ASSERT_FALSE(mw.Close());
  const std::string& b = mw.Boundary();
  // The first delimiter has no line break in front, the later ones do, and the quotes in the file
  // name arrive with backslashes. The plain field has no Content-Type line.
  EXPECT_EQ(sink.out, "--" + b +
                          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".xml\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n<a/>\r\n--" +
                          b + "\r\nContent-Disposition: form-data; name=\"time_to_live_nanoseconds\"\r\n\r\n"
                              "60000000000\r\n--" +
                          b + "--\r\n");
  EXPECT_FALSE(mw.Write("late"));
  // A second writer on the same sink must draw a different boundary.
  EXPECT_NE(MultipartWriter(sink).Boundary(), b);
}

}  // namespace
}  // namespace tools::remote
