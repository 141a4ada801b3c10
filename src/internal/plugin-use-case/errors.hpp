#pragma once
// The export errors the export handlers recognise through any wrapping.

#include <string>

#include "tools/errors/error.hpp"

namespace internal::plugin_use_case {

// "archive not exist or in use": no archive is registered under the id, or
// another request is working on it. Found by identity (tools::Is).
extern const ::tools::Error ErrArchiveNotExist;

// A row whose number of values differs from the number of columns. Found with
// tools::As<ColumnNumberMismatchError>.
class ColumnNumberMismatchError final : public ::tools::ErrorImpl {
 public:
  ColumnNumberMismatchError(int expected, int actual)
      : NumOfColumnsExpected(expected), NumOfColumnsActual(actual) {}

  // "got row with <actual> columns, but expected <expected>"
  std::string Text() const override;

  const int NumOfColumnsExpected;
  const int NumOfColumnsActual;
};

::tools::Error NewColumnNumberMismatchError(int expected, int actual);

}  // namespace internal::plugin_use_case
