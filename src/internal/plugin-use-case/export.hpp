#pragma once
// The records of an export: the table handed over by the export handlers and the
// archive page it goes to.

#include <boost/json/array.hpp>
#include <memory>
#include <string>
#include <vector>

#include "tools/channel.hpp"

namespace internal::plugin_use_case {

// One export column (not the wire record of the plugin API).
struct ColumnInfo {
  std::string Name;
  std::string ColumnType;  // copied into the document as given, never checked
};

// One row: its values (tools::json::Any: string, number, bool, null, list or
// object) in column order.
using Row = boost::json::array;
using RowsQueue = ::tools::Channel<Row>;

struct ExportParams {
  // The columns in order; an empty list is a valid table without columns.
  std::vector<ColumnInfo> ColumnsInfo;
  // Filled by the producer, which closes it after the last row. Must not be null.
  std::shared_ptr<RowsQueue> RowsChan;
};

struct ArchiveParams {
  std::string ID;           // an id returned by CreateArchive
  std::string NewPageName;  // the entry's name, used exactly as given
};

}  // namespace internal::plugin_use_case
