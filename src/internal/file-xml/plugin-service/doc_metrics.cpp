/*
 * Turns the shared DocumentStats counters and the process-wide count of temporary-file bytes into
 * five metric families at each scrape. NewDocumentCollector checks the stats pointer and gives the
 * collector a share of it, so the counters live as long as the collector does. Collect loads each
 * atomic afresh and caches nothing. The loads are independent of one another, so a scrape taken
 * while documents are being read can show figures from slightly different moments.
 */
#include "internal/file-xml/plugin-service/doc_metrics.hpp"

#include <stdexcept>
#include <utility>

#include "internal/file-xml/plugin-service/page_buffer.hpp"

namespace internal::file_xml::plugin_service {

namespace prom = tools::middleware::prometheus;

namespace {

constexpr const char* kRead = "xml_source_documents_read_total";
constexpr const char* kBytes = "xml_source_document_bytes_read_total";
constexpr const char* kRows = "xml_source_rows_sent_total";
constexpr const char* kFailures = "xml_source_parse_failures_total";
constexpr const char* kTemp = "xml_source_temp_file_bytes";

constexpr const char* kReadHelp = "Source documents fetched and read, by endpoint and result.";
constexpr const char* kBytesHelp = "Bytes of source documents read.";
constexpr const char* kRowsSentHelp = "Rows of source documents handed to loads.";
constexpr const char* kFailuresHelp = "Source documents that were not well-formed XML of the expected layout.";
constexpr const char* kTempHelp = "Bytes now held in the temporary files of source documents and their indexes.";

// Same order as the Endpoint enumerators, because DocumentStats::Read uses the enumerator's value
// as the index: kGetColumns is 1, so read[1] must be shown as "get-columns".
constexpr const char* kEndpoints[3] = {"check-connection", "get-columns", "load-data"};
// Index 0 is success, matching the `ok ? 0 : 1` in DocumentStats::Read.
constexpr const char* kResults[2] = {"ok", "error"};

class DocumentCollector final : public prom::Collector {
 public:
  explicit DocumentCollector(std::shared_ptr<const DocumentStats> stats) : stats_(std::move(stats)) {}

  std::vector<prom::Desc> Describe() const override {
    // Name, help, type and label names must stay the same as what Collect emits for each family.
    return {{kRead, kReadHelp, prom::MetricType::kCounter, {}, {"endpoint", "result"}},
            {kBytes, kBytesHelp, prom::MetricType::kCounter, {}, {}},
            {kRows, kRowsSentHelp, prom::MetricType::kCounter, {}, {}},
            {kFailures, kFailuresHelp, prom::MetricType::kCounter, {}, {}},
            {kTemp, kTempHelp, prom::MetricType::kGauge, {}, {}}};
  }

  tools::Result<std::vector<prom::MetricFamily>> Collect() const override {
    // Builds a family holding a single sample without labels; the read family has six labelled
    // samples and is filled by the loop below.
    auto one = [](const char* name, const char* help, prom::MetricType type, double v) {
      prom::MetricFamily f{name, help, type, {}};
      prom::Metric m;
      m.value = v;
      f.metrics.push_back(std::move(m));
      return f;
    };
    std::vector<prom::MetricFamily> out;
    prom::MetricFamily read{kRead, kReadHelp, prom::MetricType::kCounter, {}};
    for (int e = 0; e < 3; ++e) {
      for (int r = 0; r < 2; ++r) {
        prom::Metric m;
        m.labels = {{"endpoint", kEndpoints[e]}, {"result", kResults[r]}};
        // Relaxed is enough, since the count guards no other data. A double holds it exactly up to
        // 2^53.
        m.value = static_cast<double>(stats_->read[e][r].load(std::memory_order_relaxed));
        read.metrics.push_back(std::move(m));
      }
    }
    out.push_back(std::move(read));
    out.push_back(one(kBytes, kBytesHelp, prom::MetricType::kCounter, static_cast<double>(stats_->bytes.load())));
    out.push_back(one(kRows, kRowsSentHelp, prom::MetricType::kCounter, static_cast<double>(stats_->rows.load())));
    out.push_back(
        one(kFailures, kFailuresHelp, prom::MetricType::kCounter, static_cast<double>(stats_->parse_failures.load())));
    // Not taken from stats_: collectors with different stats report the same held bytes.
    out.push_back(one(kTemp, kTempHelp, prom::MetricType::kGauge, static_cast<double>(HeldTempBytes())));
    return out;
  }

 private:
  const std::shared_ptr<const DocumentStats> stats_;
};

}  // namespace

std::shared_ptr<prom::Collector> NewDocumentCollector(std::shared_ptr<const DocumentStats> stats) {
  // Checked here because Collect dereferences the pointer without looking.
  if (stats == nullptr) throw std::invalid_argument("is nil!");
  return std::make_shared<DocumentCollector>(std::move(stats));
}

}  // namespace internal::file_xml::plugin_service
