#pragma once
// The XML file source: the use case behind every plugin operation. Built once,
// used from many request threads at once; it keeps no state between calls.

#include <memory>

#include "internal/export-tools/exporter.hpp"
#include "internal/export-tools/tmp_file.hpp"
#include "internal/export-tools/zip_archives_manager.hpp"
#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "internal/file-xml/plugin-service/plugin_service.hpp"
#include "internal/file-xml/plugin-use-case/producers.hpp"
#include "internal/plugin-use-case/interface.hpp"
#include "tools/concurrency/time_source.hpp"

namespace internal::file_xml::plugin_use_case {

namespace pc = ::tools::remote::plugin_client;

// Largest row of a load, as JSON: a row that would take more ends the load
// with an error (a value asked for under many keys is written once per key).
inline constexpr std::size_t kMaxRowJsonBytes = 64u << 20;
// When a request asks for one position under several keys, the most that the
// rows of one chunk may take (their JSON and a view per value): past it the
// load ends with an error. Other loads hold no more than the document gives.
inline constexpr std::size_t kMaxRepeatingChunkBytes = 256u << 20;

class useCase : public virtual internal::plugin_use_case::Interface,
                public internal::plugin_use_case::ExporterInterface {
 public:
  // stats: where the documents read and the rows handed to loads are counted;
  // tmp_dir: where exports are written ("" for the system's temporary
  // directory); archives: where archive exports are kept between their
  // requests and how many may be open; time: the clock and timers of the
  // exports' temporary files and idle archives. logger and time must outlive
  // the use case.
  useCase(std::shared_ptr<plugin_service::Service> plugin_service, std::shared_ptr<plugin_service::DocumentStats> stats,
          const std::string& tmp_dir, ::tools::ContextLogger& logger,
          const internal::export_tools::ArchiveOptions& archives = {},
          ::tools::TimeSource& time = ::tools::RealTimeSource());

  // Fetches and parses the document named by the connection fields; the
  // document itself is discarded.
  ::tools::Error CheckConnection(const ::tools::Context& ctx, const pc::ConnectRequest& req) override;
  // The document's columns (from the query fields) with their base types.
  ::tools::Result<pc::GetColumnsResponse> GetColumns(const ::tools::Context& ctx,
                                                     const pc::GetColumnsRequest& req) override;
  // The fixed self-description; the version from the connector table.
  pc::InfoResponse Info(const ::tools::Context& ctx) override;
  // Starts the producer task and returns its two unbuffered queues at once. The
  // producer belongs to the use case: destroying the use case cancels and
  // joins every producer still running.
  internal::plugin_use_case::LoadStreams LoadData(const ::tools::Context& ctx, pc::LoadDataRequest req) override;
  // Producer threads not yet joined (finished ones are joined at once).
  std::size_t RunningProducers() const { return producers_.Count(); }
  // Blocks until RunningProducers() is n (true) or ctx ends (false).
  bool WaitRunningProducers(const ::tools::Context& ctx, std::size_t n) const { return producers_.WaitCount(ctx, n); }

  ::tools::Result<std::string> CreateArchive(const ::tools::Context& ctx) override;
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> DownloadArchive(const ::tools::Context& ctx,
                                                                        const std::string& id) override;
  ::tools::Result<std::unique_ptr<::tools::ReadCloser>> Export(
      const ::tools::Context& ctx, const internal::plugin_use_case::ExportParams& params) override;
  ::tools::Error ExportToArchive(const ::tools::Context& ctx, const internal::plugin_use_case::ArchiveParams& archive,
                                 const internal::plugin_use_case::ExportParams& params) override;

 private:
  std::shared_ptr<plugin_service::Service> pluginService;
  const std::shared_ptr<plugin_service::DocumentStats> stats_;
  internal::export_tools::TmpFiles tmpFiles_;
  internal::export_tools::ZipArchivesManager archivesManager;
  internal::export_tools::Exporter exporter_;
  // Last: destroyed first, so no producer outlives what it uses.
  Producers producers_;
};

// Throws std::invalid_argument("is nil!") without a reader or stats.
std::shared_ptr<useCase> NewUseCase(std::shared_ptr<plugin_service::Service> plugin_service,
                                    std::shared_ptr<plugin_service::DocumentStats> stats, const std::string& tmp_dir,
                                    ::tools::ContextLogger& logger,
                                    const internal::export_tools::ArchiveOptions& archives = {},
                                    ::tools::TimeSource& time = ::tools::RealTimeSource());

// A column path: an optional sign and decimal digits, nothing else.
::tools::Result<std::int64_t> ParsePath(std::string_view path);

}  // namespace internal::file_xml::plugin_use_case
