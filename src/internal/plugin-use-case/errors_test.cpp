/*
 * Pins down how callers tell the export errors apart once they are wrapped or joined: the mismatch
 * by its type, the archive error by its identity.
 */
#include "internal/plugin-use-case/errors.hpp"

#include <gtest/gtest.h>

namespace internal::plugin_use_case {
namespace {

TEST(ColumnNumberMismatchErrorTest, MessageAndLookupThroughWrapping) {
  ::tools::Error err = ::tools::Wrap(::tools::Wrap(NewColumnNumberMismatchError(2, 3), "inner"), "outer");
  // Each wrap puts its text in front, so the outermost comes first.
  EXPECT_EQ(err.What(), "outer: inner: got row with 3 columns, but expected 2");

  // Found on either side of a combined error too.
  auto joined = ::tools::Join(::tools::Error::New("reader failed"), err);
  const auto* mismatch = ::tools::As<ColumnNumberMismatchError>(joined);
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->NumOfColumnsExpected, 2);
  EXPECT_EQ(mismatch->NumOfColumnsActual, 3);
}

TEST(ErrArchiveNotExistTest, RecognisedByIdentityOnly) {
  EXPECT_EQ(ErrArchiveNotExist.What(), "archive not exist or in use");
  EXPECT_TRUE(::tools::Is(::tools::Wrap(ErrArchiveNotExist, "step failed"), ErrArchiveNotExist));
  // The text is identical but the error object is another one, so a comparison by message would
  // fail here.
  EXPECT_FALSE(::tools::Is(::tools::Error::New("archive not exist or in use"), ErrArchiveNotExist));
}

}  // namespace
}  // namespace internal::plugin_use_case
