#include "internal/export-tools/export_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/export-tools/export_body_testing.hpp"
#include "internal/export-tools/test_fakes.hpp"
#include "internal/export-tools/xml_export.hpp"

namespace internal::export_tools {
namespace {

TEST(CheckPageNameTest, NamesThatCouldLandOutsideTheFolderAreRefused) {
  for (std::string_view name : {"/etc", "a/../b", "./a", "a/", "a//b", "..\\..\\x", "\n", "..\\x", "a\\b", "..", "C:x",
                                "c:", "a\x01b", "a\x7f", ""})
    EXPECT_TRUE(CheckPageName(name)) << name;
  for (std::string_view name : {"report", "a/b", "Отчёт", "a..b", "...", "1:2", ".x"})
    EXPECT_FALSE(CheckPageName(name)) << name;
  EXPECT_EQ(CheckPageName("x/../y").What(), "page name has an empty, \".\" or \"..\" segment");
  EXPECT_EQ(CheckPageName("a\\b").What(), "page name contains \"\\\"");
  EXPECT_EQ(CheckPageName("/a").What(), "page name starts with \"/\"");
  EXPECT_EQ(CheckPageName("C:a").What(), "page name starts with a drive prefix");
  EXPECT_EQ(CheckPageName("a\tb").What(), "page name contains a control character");
}

// When the request ends before its body does (the client gone, the service
// stopping), the rows end with an error wherever the end lands, so the writer
// never finishes a shorter table as if it were whole. The writer here runs on
// a context of its own that never ends: it sees only what the reader tells it.
TEST(ExportRowsReaderTest, ARequestEndedMidBodyEndsTheRowsWithAnError) {
  struct Case {
    const char* name;
    int rows, hold_at, cancel_at;
    bool writer_after_cancel;  // the writer starts only once the request has ended
  };
  constexpr int kPerBatch = testing::TimedBody::kRowsPerBatch;
  for (const auto& tc : std::vector<Case>{
           // Two batches fill the queue and a third of one row waits for room
           // when the body ends; the request ends while it waits.
           {"the reader blocked on a full queue", 2 * kPerBatch + 1, 0, 0, true},
           // The read that completes the first batch ends the request (the
           // first read is the column list).
           {"at a batch boundary", 0, 0, kPerBatch + 1, false},
           // The writer has the first batch and waits for more; the reader's
           // next read waits for the request to end, then gives the rest.
           {"the writer waiting for rows", kPerBatch + 2, kPerBatch + 2, 0, false},
           // An endless body ends mid-batch: the reader reads no more of it,
           // however far the batch is from full.
           {"mid-batch", 0, 0, 3, false},
       }) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = ::tools::WithCancel(::tools::Context());
    testing::TimedBody body(ctx, cancel, tc.rows, tc.hold_at, tc.cancel_at);
    RowDecoder decoder(body);
    ASSERT_TRUE(decoder.NextValue());
    auto reader = getRowsChan(ctx, decoder);
    testing::StringWriter out;
    ::tools::Error write_err;
    auto write = [&] { write_err = exportTo(::tools::Context(), out, {{"text", "string"}}, reader->Rows().get()); };
    if (tc.writer_after_cancel) {
      ASSERT_TRUE(body.WaitEnded());
      cancel();
      write();
    } else {
      std::jthread writer(write);
      if (tc.hold_at != 0) {
        ASSERT_TRUE(body.WaitHeld());
        cancel();
      }
    }
    const ::tools::Error reader_err = reader->Stop();
    EXPECT_TRUE(::tools::Is(write_err, ::tools::ErrCanceled)) << write_err.What();
    EXPECT_TRUE(::tools::Is(reader_err, ::tools::ErrCanceled)) << reader_err.What();
    EXPECT_EQ(out.out.find("</xmlExportScheme>"), std::string::npos) << "a shorter table finished as whole";
    if (tc.cancel_at != 0) {
      EXPECT_EQ(body.Calls(), tc.cancel_at) << "the body was read after the request ended";
    }
  }
}

}  // namespace
}  // namespace internal::export_tools
