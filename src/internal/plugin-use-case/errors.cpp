/*
 * Defines the shared archive error and the text of the column mismatch error.
 */
#include "internal/plugin-use-case/errors.hpp"

#include "tools/text/format.hpp"

namespace internal::plugin_use_case {

const ::tools::Error ErrArchiveNotExist = ::tools::Error::New("archive not exist or in use");

std::string ColumnNumberMismatchError::Text() const {
  // The actual count is printed first, the reverse of the constructor's order: (2, 3) gives "3
  // columns, but expected 2".
  return ::tools::Sprintf("got row with %d columns, but expected %d", NumOfColumnsActual,
                          NumOfColumnsExpected);
}

::tools::Error NewColumnNumberMismatchError(int expected, int actual) {
  return ::tools::Error::Make<ColumnNumberMismatchError>(expected, actual);
}

}  // namespace internal::plugin_use_case
