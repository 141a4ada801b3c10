#pragma once
// The XML reader: finds a source document by the request's "file" field, fetches
// it from the platform's storage service and parses it (see xml_parser.hpp for
// the layout and rules); and maps source type names to base type codes.

#include <memory>
#include <string_view>
#include <vector>

#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "internal/file-xml/plugin-service/doc_spool.hpp"
#include "internal/file-xml/plugin-service/xml_scheme.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/remote/storage-client/interface.hpp"
#include "tools/types/types.hpp"

namespace internal::file_xml::plugin_service {

// Implementations are thread-safe and keep no state between calls.
class Service {
 public:
  virtual ~Service() = default;

  // Fetches (zip = false) and parses the file named by the first field whose Name
  // is exactly "file" (the empty name when there is none). Every call fetches and
  // parses anew. Errors:
  //   - the storage client's error wrapped in "plugin_service pluginService GetXml Get failed"
  //     (tools::Is finds storage_client::ErrFileNotFound through it);
  //   - a read error wrapped in "plugin_service pluginService GetXml ReadAll failed"
  //     (also a temporary file that cannot be made or written, a full disk
  //     included);
  //   - for a file of zero bytes, a ServiceError "bad request" / "Bad request" /
  //     "byteValue len is 0" / 400 whose source error is "file is empty";
  //   - a parse error wrapped in "plugin_service pluginService GetXml Unmarshal failed".
  // The document is spooled to temporary files (see doc_spool.hpp), which are
  // gone when the result is. The fetched stream is closed on every way out.
  virtual tools::Result<XMLScheme> GetXml(const tools::Context& ctx,
                                          const std::vector<tools::types::FieldValue>& fields) = 0;

  // GetXml for callers that use only the column lists: the whole document is
  // read and checked as by GetXml, with the same errors, but its rows are not
  // kept (Items() is empty), which spares their index.
  virtual tools::Result<XMLScheme> GetXmlLayout(const tools::Context& ctx,
                                                const std::vector<tools::types::FieldValue>& fields) {
    return GetXml(ctx, fields);
  }

  // See the free function DetectBaseType.
  virtual tools::types::ColumnType DetectBaseType(std::string_view type_name) const = 0;
};

// The reader over a storage client; it counts the bytes it reads and the
// malformed documents into stats. spool.dir is where documents are spooled.
// Throws std::invalid_argument when storage or stats is null.
std::shared_ptr<Service> NewService(std::shared_ptr<tools::remote::storage_client::Interface> storage,
                                    std::shared_ptr<DocumentStats> stats, SpoolOptions spool = {});

// The base type code of a source type name, compared in lower case: 1 ("int") when
// it contains "number", "int", "serial", "double", "float", "decimal", "numeric",
// "money" or "real"; else 2 ("timestamp") for "date" or "timestamp"; else 3
// ("bool") for "boolean", "bool" or "bit"; else 0 ("string").
tools::types::ColumnType DetectBaseType(std::string_view type_name);

}  // namespace internal::file_xml::plugin_service
