/*
 * Maps column type codes to fixed text; string and unnamed codes such as 7 share the final return.
 */
#include "tools/types/types.hpp"

namespace tools::types {

std::string_view ToString(ColumnType t) {
  switch (t) {
    case ColumnTypeNumber:
      return "int";
    case ColumnTypeDate:
      return "timestamp";
    case ColumnTypeBoolean:
      return "bool";
    case ColumnTypeString:
      break;
  }
  return "string";
}

}  // namespace tools::types
