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
// The program makes one DocumentStats and hands it to the code that counts
// into it (the reader and the use case) and to the metrics route that shows it;
// tests make their own. All counting is lock-free and safe from any thread.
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
};

// The collector of the families above, reading `stats` (which it keeps alive)
// at each scrape; the temporary-file gauge is the process's (HeldTempBytes).
// Throws std::invalid_argument("is nil!") without stats.
std::shared_ptr<tools::middleware::prometheus::Collector> NewDocumentCollector(
    std::shared_ptr<const DocumentStats> stats);

}  // namespace internal::file_xml::plugin_service
