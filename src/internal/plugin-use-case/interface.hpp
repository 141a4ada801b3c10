#pragma once
// The operations every data-source plugin offers to the HTTP handlers, and the
// optional capabilities some plugins add (asked for with dynamic_cast).

#include <memory>
#include <string>
#include <vector>

#include "internal/plugin-use-case/export.hpp"
#include "tools/concurrency/channel.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"
#include "tools/remote/plugin-client/records.hpp"

namespace internal::plugin_use_case {

namespace pc = tools::remote::plugin_client;

// The two unbuffered hand-over queues of one row load: chunks, then at most one
// error after the last chunk. Neither is closed by the producer.
struct LoadStreams {
  std::shared_ptr<tools::Channel<pc::DataChunk>> data;
  std::shared_ptr<tools::Channel<tools::Error>> errors;
};

// Implementations are used from many request threads at once.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual tools::Error CheckConnection(const tools::Context& ctx, const pc::ConnectRequest& req) = 0;
  virtual tools::Result<pc::GetColumnsResponse> GetColumns(const tools::Context& ctx,
                                                            const pc::GetColumnsRequest& req) = 0;
  virtual pc::InfoResponse Info(const tools::Context& ctx) = 0;
  // Returns at once; a producer task fills the queues until the load ends or
  // ctx is cancelled.
  virtual LoadStreams LoadData(const tools::Context& ctx, pc::LoadDataRequest req) = 0;
};

// Export to files and zip archives.
class ExporterInterface {
 public:
  virtual ~ExporterInterface() = default;
  virtual tools::Result<std::string> CreateArchive(const tools::Context& ctx) = 0;
  virtual tools::Result<std::unique_ptr<tools::ReadCloser>> DownloadArchive(const tools::Context& ctx,
                                                                            const std::string& id) = 0;
  virtual tools::Result<std::unique_ptr<tools::ReadCloser>> Export(const tools::Context& ctx,
                                                                   const ExportParams& params) = 0;
  virtual tools::Error ExportToArchive(const tools::Context& ctx, const ArchiveParams& archive,
                                       const ExportParams& params) = 0;
};

class TabularSourceInterface : public virtual Interface {
 public:
  virtual tools::Result<pc::GetRowsResponse> GetRows(const tools::Context& ctx, const pc::GetRowsRequest& req) = 0;
};

class ApiInterfaceList : public virtual Interface {
 public:
  virtual tools::Result<pc::DatasetListResponse> DatasetList(const tools::Context& ctx,
                                                             const pc::DatasetListRequest& req) = 0;
};

class ApiInterfaceTable : public virtual Interface {
 public:
  virtual tools::Result<pc::DatasetTableResponse> DatasetTable(const tools::Context& ctx,
                                                               const pc::DatasetTableRequest& req) = 0;
};

class DatabaseInterface : public virtual Interface {
 public:
  virtual tools::Result<pc::GetAggregateResponse> Aggregate(const tools::Context& ctx,
                                                            const pc::GetAggregateRequest& req) = 0;
  virtual std::vector<std::string> AggregateFuncsImplemented() = 0;
  virtual tools::Result<pc::CountAggregateResponse> CountAggregate(const tools::Context& ctx,
                                                                   const pc::CountAggregateRequest& req) = 0;
  virtual pc::GetDSNResponse GetDsn(const pc::GetDSNRequest& req) = 0;
  virtual tools::Result<pc::TableListResponse> TableList(const pc::TableListRequest& req) = 0;
};

}  // namespace internal::plugin_use_case
