#include "internal/file-xml/plugin-use-case/use_case.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <exception>
#include <new>

#include "internal/file-xml/plugin-service/doc_metrics.hpp"
#include "tools/format.hpp"

namespace internal::file_xml::plugin_use_case {

using ::tools::Error;
using ::tools::Wrap;
namespace types = ::tools::types;

namespace {

const std::vector<types::FieldValue>& Fields(const pc::FieldValues& f) {
  static const std::vector<types::FieldValue> kNone;
  return f ? *f : kNone;
}

}  // namespace

useCase::useCase(std::shared_ptr<plugin_service::Service> plugin_service, const std::string& tmp_dir,
                 ::tools::ContextLogger& logger)
    : pluginService(std::move(plugin_service)),
      tmpFiles_(tmp_dir, logger),
      archivesManager(tmpFiles_, logger),
      exporter_(tmpFiles_, archivesManager, logger) {}

std::shared_ptr<useCase> NewUseCase(std::shared_ptr<plugin_service::Service> plugin_service,
                                    const std::string& tmp_dir, ::tools::ContextLogger& logger) {
  if (!plugin_service) throw std::invalid_argument("is nil!");
  return std::make_shared<useCase>(std::move(plugin_service), tmp_dir, logger);
}

::tools::Result<std::string> useCase::CreateArchive(const ::tools::Context& ctx) {
  return exporter_.CreateArchive(ctx);
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> useCase::DownloadArchive(const ::tools::Context& ctx,
                                                                               const std::string& id) {
  return exporter_.DownloadArchive(ctx, id);
}

::tools::Result<std::unique_ptr<::tools::ReadCloser>> useCase::Export(
    const ::tools::Context& ctx, const internal::plugin_use_case::ExportParams& params) {
  return exporter_.Export(ctx, params);
}

Error useCase::ExportToArchive(const ::tools::Context& ctx, const internal::plugin_use_case::ArchiveParams& archive,
                               const internal::plugin_use_case::ExportParams& params) {
  return exporter_.ExportToArchive(ctx, archive, params);
}

Error useCase::CheckConnection(const ::tools::Context& ctx, const pc::ConnectRequest& req) {
  auto doc = pluginService->GetXmlLayout(ctx, Fields(req.ConnectFields));
  plugin_service::DocumentStats::Global().Read(plugin_service::Endpoint::kCheckConnection, doc.has_value());
  if (!doc) return Wrap(doc.error(), "module_use_case useCase CheckConnection Connect failed");
  return {};
}

::tools::Result<pc::GetColumnsResponse> useCase::GetColumns(const ::tools::Context& ctx,
                                                            const pc::GetColumnsRequest& req) {
  auto doc = pluginService->GetXmlLayout(ctx, Fields(req.QueryFields));
  plugin_service::DocumentStats::Global().Read(plugin_service::Endpoint::kGetColumns, doc.has_value());
  if (!doc) return ::tools::Fail(Wrap(doc.error(), "plugin_use_case useCase GetColumns GetXml failed"));
  const auto columns = doc->Columns();
  const auto field_types = doc->FieldTypes();
  if (columns.size() != field_types.size()) return ::tools::Fail(Error::New("invalid field types value"));
  std::vector<types::ColumnInfo> out;
  out.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    out.push_back({std::string(columns[i]), std::to_string(i), std::string(field_types[i]),
                   pluginService->DetectBaseType(field_types[i])});
  }
  pc::GetColumnsResponse res;
  res.Columns = std::move(out);
  return res;
}

::tools::Result<std::int64_t> ParsePath(std::string_view path) {
  std::string_view digits = path;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || magnitude > limit)
    return ::tools::Fail(Error::New(::tools::Sprintf("invalid column path %q", path)));
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

namespace {

// The producer of one row load: fetches and parses the document, then hands
// over chunks of `limit` rows, the last one marked complete; or one error.
void Produce(const ::tools::Context& ctx, const std::shared_ptr<plugin_service::Service>& reader,
             const pc::LoadDataRequest& req, const internal::plugin_use_case::LoadStreams& out) {
  const Error context_done = Error::New("context done");
  auto fail = [&](const Error& err) { out.errors->Send(ctx, err); };

  auto parsed = reader->GetXml(ctx, Fields(req.QueryFields));
  plugin_service::DocumentStats::Global().Read(plugin_service::Endpoint::kLoadData, parsed.has_value());
  if (!parsed) return fail(Wrap(parsed.error(), "plugin_use_case useCase read GetXml failed"));
  const auto doc = std::make_shared<const plugin_service::XMLScheme>(std::move(*parsed));

  // Keys exactly as requested; positions read from them. An unreadable path
  // ends the load at the first row it is needed for.
  std::vector<std::string> keys;
  std::vector<std::int64_t> positions;
  Error bad_path;
  if (req.Columns) {
    for (const auto& col : *req.Columns) {
      keys.push_back(col.Path);
      auto pos = ParsePath(col.Path);
      if (!pos && !bad_path) bad_path = pos.error();
      positions.push_back(pos ? *pos : -1);
    }
  }

  // A position asked for under several keys would be copied once per key:
  // such rows refer to the document's texts instead (each chunk then keeps
  // the document alive until its consumer is done with it). Other rows copy
  // their values, which writes them faster.
  std::vector<std::int64_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  const bool refer = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  auto new_batch = [&] { return refer ? types::StringRows(keys, doc) : types::StringRows(keys); };

  auto send = [&](types::StringRows rows, bool complete) -> Error {
    if (ctx.Done()) return context_done;
    const std::size_t count = rows.Size();
    pc::DataChunk chunk;
    chunk.Data = types::DataType(std::move(rows));
    chunk.Complete = complete;
    if (out.data->Send(ctx, std::move(chunk)) != ::tools::ChanStatus::kOk) return context_done;
    plugin_service::DocumentStats::Global().rows.fetch_add(count, std::memory_order_relaxed);
    return {};
  };

  const auto items = doc->Items();
  const std::int64_t limit = req.Limit;
  std::vector<std::string_view> values(keys.size());
  types::StringRows batch = new_batch();
  std::size_t batch_bytes = 0;
  for (std::size_t r = 0; r < items.size(); ++r) {
    if (bad_path) return fail(Wrap(bad_path, "plugin_use_case useCase read"));
    const auto fields = items[r].Field();
    for (std::size_t j = 0; j < positions.size(); ++j) {
      // A position outside the row reads as an empty value, so ragged documents
      // still load.
      const std::int64_t p = positions[j];
      values[j] = p >= 0 && static_cast<std::size_t>(p) < fields.size() ? fields[static_cast<std::size_t>(p)]
                                                                         : std::string_view();
    }
    if (!batch.RowFitsJson(values, kMaxRowJsonBytes)) {
      return fail(Wrap(Error::New(::tools::Sprintf("row %d is larger than %d bytes as JSON", r + 1, kMaxRowJsonBytes)),
                       "plugin_use_case useCase read"));
    }
    if (refer) {
      batch_bytes += values.size() * sizeof(std::string_view) + batch.RowJsonSizeAtLeast(values);
      if (batch_bytes > kMaxRepeatingChunkBytes) {
        return fail(Wrap(Error::New(::tools::Sprintf("rows of one chunk take more than %d bytes", kMaxRepeatingChunkBytes)),
                         "plugin_use_case useCase read"));
      }
    }
    batch.AddRow(values);
    if (limit > 0 && batch.Size() == static_cast<std::size_t>(limit)) {
      if (Error err = send(std::move(batch), false)) return fail(Wrap(err, "module_use_case useCase read sendData failed"));
      batch = new_batch();
      batch_bytes = 0;
    }
  }
  if (Error err = send(std::move(batch), true)) fail(Wrap(err, "module_use_case useCase read sendData failed"));
}

// The producer's thread body: whatever Produce throws (memory running out
// included) ends the load with an error like any other failure.
void ProduceOrFail(const ::tools::Context& ctx, const std::shared_ptr<plugin_service::Service>& reader,
                   const pc::LoadDataRequest& req, const internal::plugin_use_case::LoadStreams& out) {
  Error failure;
  try {
    Produce(ctx, reader, req, out);
    return;
  } catch (const std::bad_alloc&) {
    failure = Error::New("out of memory");
  } catch (const std::exception& e) {
    failure = Error::New(e.what());
  } catch (...) {
    failure = Error::New("unknown failure");
  }
  out.errors->Send(ctx, Wrap(failure, "plugin_use_case useCase read"));
}

}  // namespace

internal::plugin_use_case::LoadStreams useCase::LoadData(const ::tools::Context& ctx, pc::LoadDataRequest req) {
  internal::plugin_use_case::LoadStreams streams{std::make_shared<::tools::Channel<pc::DataChunk>>(),
                                                 std::make_shared<::tools::Channel<Error>>()};
  // Every hand-over gives up when the request ends (or the use case goes), so
  // the producer always ends.
  try {
    producers_.Start(ctx, [reader = pluginService, req = std::move(req), streams](const ::tools::Context& c) {
      ProduceOrFail(c, reader, req, streams);
    });
  } catch (const std::exception& e) {
    // No thread: the error waits in a queue of its own.
    streams.errors = std::make_shared<::tools::Channel<Error>>(1);
    (void)streams.errors->Send(ctx, Wrap(Error::New(e.what()), "plugin_use_case useCase LoadData start failed"));
  }
  return streams;
}

}  // namespace internal::file_xml::plugin_use_case
