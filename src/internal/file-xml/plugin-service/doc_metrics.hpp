#pragma once
// The source documents' work figures on the metrics exposition:
//   xml_source_documents_read_total{endpoint,result}  counter: documents fetched
//       and read, by operation ("check-connection", "get-columns", "load-data")
//       and result ("ok" or "error")
//   xml_source_document_bytes_read_total              counter: their bytes
//   xml_source_rows_sent_total                        counter: rows handed to loads
//   xml_source_parse_failures_total                   counter: malformed documents
//   xml_source_temp_file_bytes                        gauge: bytes now held in
//       the documents' temporary files
// All counting is lock-free and safe from any thread.
#include <atomic>
#include <cstdint>
#include <memory>

#include "tools/middleware/prometheus/registry.hpp"

namespace internal::file_xml::plugin_service {

enum class Endpoint { kCheckConnection, kGetColumns, kLoadData };

struct DocumentStats {
  std::atomic<std::uint64_t> read[3][2]{};  // [endpoint][0 ok, 1 error]
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> rows{0};
  std::atomic<std::uint64_t> parse_failures{0};

  void Read(Endpoint e, bool ok) { read[static_cast<int>(e)][ok ? 0 : 1].fetch_add(1, std::memory_order_relaxed); }

  // The process's figures, which the service counts into.
  static DocumentStats& Global();
};

std::shared_ptr<tools::middleware::prometheus::Collector> NewDocumentCollector(
    const DocumentStats& stats = DocumentStats::Global());

}  // namespace internal::file_xml::plugin_service
