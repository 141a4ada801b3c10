#include "internal/file-xml/plugin-use-case/use_case.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "tools/text/format.hpp"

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

useCase::useCase(std::shared_ptr<plugin_service::Service> plugin_service,
                 std::shared_ptr<plugin_service::DocumentStats> stats, const std::string& tmp_dir,
                 ::tools::ContextLogger& logger, const internal::export_tools::ArchiveOptions& archives,
                 ::tools::TimeSource& time)
    : pluginService(std::move(plugin_service)),
      stats_(std::move(stats)),
      tmpFiles_(tmp_dir, logger, time),
      archivesManager(tmpFiles_, logger, time, archives),
      exporter_(tmpFiles_, archivesManager, logger) {}

std::shared_ptr<useCase> NewUseCase(std::shared_ptr<plugin_service::Service> plugin_service,
                                    std::shared_ptr<plugin_service::DocumentStats> stats, const std::string& tmp_dir,
                                    ::tools::ContextLogger& logger,
                                    const internal::export_tools::ArchiveOptions& archives, ::tools::TimeSource& time) {
  if (!plugin_service || !stats) throw std::invalid_argument("is nil!");
  return std::make_shared<useCase>(std::move(plugin_service), std::move(stats), tmp_dir, logger, archives, time);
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
  stats_->Read(plugin_service::Endpoint::kCheckConnection, doc.has_value());
  if (!doc) return Wrap(doc.error(), "module_use_case useCase CheckConnection Connect failed");
  return {};
}

::tools::Result<pc::GetColumnsResponse> useCase::GetColumns(const ::tools::Context& ctx,
                                                            const pc::GetColumnsRequest& req) {
  auto doc = pluginService->GetXmlLayout(ctx, Fields(req.QueryFields));
  stats_->Read(plugin_service::Endpoint::kGetColumns, doc.has_value());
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

// The exception being handled as an error (call inside a catch block).
Error CurrentFailure() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error::New("out of memory");
  } catch (const std::exception& e) {
    return Error::New(e.what());
  } catch (...) {
    return Error::New("unknown failure");
  }
}

// Which rows each chunk of a load holds: `limit` rows each and a last one,
// marked complete, with the rest (none when the rows divide evenly); or, without
// a limit, one chunk of every row.
struct ChunkPlan {
  ChunkPlan(std::size_t rows, std::int64_t limit)
      : rows(rows),
        per(limit > 0 ? static_cast<std::size_t>(limit) : rows),
        chunks(limit > 0 ? rows / static_cast<std::size_t>(limit) + 1 : 1) {}
  std::size_t First(std::size_t k) const { return k * per; }
  std::size_t End(std::size_t k) const { return k + 1 == chunks ? rows : (k + 1) * per; }
  bool Last(std::size_t k) const { return k + 1 == chunks; }

  std::size_t rows;
  std::size_t per;
  std::size_t chunks;
};

// Writes a load's rows as JSON, chunk by chunk; any thread may write any chunk.
class RowWriter {
 public:
  RowWriter(const plugin_service::XMLScheme& doc, std::vector<std::string> keys, std::vector<std::int64_t> positions)
      : items_(doc.Items()), plan_(std::move(keys)), positions_(std::move(positions)) {
    // A position asked for under several keys multiplies what a row takes:
    // the rows of one chunk are then bounded too (by their JSON and a view
    // per value, what a table of views of them would take).
    std::vector<std::int64_t> sorted = positions_;
    std::sort(sorted.begin(), sorted.end());
    repeating_ = std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
  }

  // Rows [first, end), or the error of the first of them that cannot be
  // written. Never throws: a failure (memory running out included) is an error.
  ::tools::Result<types::JsonRows> Write(std::size_t first, std::size_t end, std::size_t reserve) const {
    try {
      return WriteRows(first, end, reserve);
    } catch (...) {
      return ::tools::Fail(Wrap(CurrentFailure(), "plugin_use_case useCase read"));
    }
  }

 private:
  ::tools::Result<types::JsonRows> WriteRows(std::size_t first, std::size_t end, std::size_t reserve) const {
    types::JsonRows rows = plan_.Fresh();
    rows.Reserve(reserve);
    std::vector<std::string_view> values(positions_.size());
    std::size_t chunk_bytes = 0;
    for (std::size_t r = first; r < end; ++r) {
      if (r + kPrefetchRows < items_.size()) items_.Prefetch(r + kPrefetchRows);
      const auto fields = items_[r].Field();
      for (std::size_t j = 0; j < positions_.size(); ++j) {
        // A position outside the row reads as an empty value, so ragged
        // documents still load.
        const std::int64_t p = positions_[j];
        values[j] = p >= 0 && static_cast<std::size_t>(p) < fields.size() ? fields[static_cast<std::size_t>(p)]
                                                                           : std::string_view();
      }
      // Rows lie one after another in the mapped document, whose pages the
      // hardware does not fetch ahead across.
      if (!values.empty() && values[0].data() != nullptr) __builtin_prefetch(values[0].data() + kPrefetchBytes);
      if (!rows.AddRow(values, kMaxRowJsonBytes)) {
        return ::tools::Fail(
            Wrap(Error::New(::tools::Sprintf("row %d is larger than %d bytes as JSON", r + 1, kMaxRowJsonBytes)),
                 "plugin_use_case useCase read"));
      }
      if (repeating_) {
        chunk_bytes += values.size() * sizeof(std::string_view) + rows.RowJsonSizeAtLeast(values);
        if (chunk_bytes > kMaxRepeatingChunkBytes) {
          return ::tools::Fail(Wrap(
              Error::New(::tools::Sprintf("rows of one chunk take more than %d bytes", kMaxRepeatingChunkBytes)),
              "plugin_use_case useCase read"));
        }
      }
    }
    return rows;
  }

  static constexpr std::size_t kPrefetchBytes = 1024;
  static constexpr std::size_t kPrefetchRows = 16;

  const plugin_service::ItemList items_;
  const types::JsonRows plan_;
  const std::vector<std::int64_t> positions_;
  bool repeating_ = false;
};

// Chunks written by several threads are handed over one at a time, in order.
class Turns {
 public:
  // Waits for chunk k's turn; false once the load has ended early.
  bool Wait(std::size_t k) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return stopped_ || next_ == k; });
    return !stopped_;
  }
  void Next() {
    {
      std::lock_guard lk(mu_);
      ++next_;
    }
    cv_.notify_all();
  }
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t next_ = 0;
  bool stopped_ = false;
};

// Loads with more chunks than this write them on two threads: writing the
// JSON is most of a load's work once the document is read.
constexpr std::size_t kChunksForTwoWriters = 4;

// The producer of one row load: fetches and parses the document, then hands
// over chunks of `limit` rows, the last one marked complete; or one error.
void Produce(const ::tools::Context& ctx, const std::shared_ptr<plugin_service::Service>& reader,
             plugin_service::DocumentStats& stats, const pc::LoadDataRequest& req,
             const internal::plugin_use_case::LoadStreams& out) {
  const Error context_done = Error::New("context done");
  auto fail = [&](const Error& err) { out.errors->Send(ctx, err); };

  auto parsed = reader->GetXml(ctx, Fields(req.QueryFields));
  stats.Read(plugin_service::Endpoint::kLoadData, parsed.has_value());
  if (!parsed) return fail(Wrap(parsed.error(), "plugin_use_case useCase read GetXml failed"));
  const plugin_service::XMLScheme doc = std::move(*parsed);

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
  const std::size_t rows = doc.Items().size();
  if (bad_path && rows > 0) return fail(Wrap(bad_path, "plugin_use_case useCase read"));

  const RowWriter writer(doc, std::move(keys), std::move(positions));
  const ChunkPlan plan(rows, req.Limit);
  Turns turns;
  auto send = [&](types::JsonRows chunk_rows, bool complete) -> Error {
    if (ctx.Done()) return context_done;
    const std::size_t count = chunk_rows.Size();
    pc::DataChunk chunk;
    chunk.Data = types::DataType(std::move(chunk_rows));
    chunk.Complete = complete;
    // Counted before the hand-over, so that whoever has received the rows sees
    // them counted; taken back when they were not taken.
    auto& sent = stats.rows;
    sent.fetch_add(count, std::memory_order_relaxed);
    if (out.data->Send(ctx, std::move(chunk)) != ::tools::ChanStatus::kOk) {
      sent.fetch_sub(count, std::memory_order_relaxed);
      return context_done;
    }
    return {};
  };
  // Writes chunks first, first + step, ...; each is handed over in its turn.
  // A failure ends the load: the chunks before it have been handed over, none
  // after it is.
  auto write = [&](std::size_t first, std::size_t step) {
    bool ended = false;
    struct EndTurnsOnExit {
      Turns& turns;
      bool& ended;
      ~EndTurnsOnExit() {
        if (!ended) turns.Stop();
      }
    } end_turns{turns, ended};
    std::size_t reserve = 0;
    for (std::size_t k = first; k < plan.chunks; k += step) {
      auto chunk_rows = writer.Write(plan.First(k), plan.End(k), reserve);
      if (!turns.Wait(k)) return;
      if (!chunk_rows) return fail(chunk_rows.error());
      // The next chunk is most likely about as long: room for it at once.
      reserve = chunk_rows->Bytes() + chunk_rows->Bytes() / 8;
      if (Error err = send(std::move(*chunk_rows), plan.Last(k)))
        return fail(Wrap(err, "module_use_case useCase read sendData failed"));
      turns.Next();
    }
    ended = true;
  };
  if (plan.chunks > kChunksForTwoWriters) {
    std::optional<std::jthread> second;
    try {
      second.emplace(write, 1, 2);
    } catch (const std::system_error&) {
      // No second thread: this one writes every chunk.
    }
    if (second) return write(0, 2);
  }
  write(0, 1);
}

// The producer's thread body: whatever Produce throws (memory running out
// included) ends the load with an error like any other failure.
void ProduceOrFail(const ::tools::Context& ctx, const std::shared_ptr<plugin_service::Service>& reader,
                   plugin_service::DocumentStats& stats, const pc::LoadDataRequest& req,
                   const internal::plugin_use_case::LoadStreams& out) {
  try {
    Produce(ctx, reader, stats, req, out);
  } catch (...) {
    out.errors->Send(ctx, Wrap(CurrentFailure(), "plugin_use_case useCase read"));
  }
}

}  // namespace

internal::plugin_use_case::LoadStreams useCase::LoadData(const ::tools::Context& ctx, pc::LoadDataRequest req) {
  internal::plugin_use_case::LoadStreams streams{std::make_shared<::tools::Channel<pc::DataChunk>>(),
                                                 std::make_shared<::tools::Channel<Error>>()};
  // Every hand-over gives up when the request ends (or the use case goes), so
  // the producer always ends.
  try {
    producers_.Start(ctx, [reader = pluginService, stats = stats_, req = std::move(req),
                           streams](const ::tools::Context& c) { ProduceOrFail(c, reader, *stats, req, streams); });
  } catch (const std::exception& e) {
    // No thread: the error waits in a queue of its own.
    streams.errors = std::make_shared<::tools::Channel<Error>>(1);
    (void)streams.errors->Send(ctx, Wrap(Error::New(e.what()), "plugin_use_case useCase LoadData start failed"));
  }
  return streams;
}

}  // namespace internal::file_xml::plugin_use_case
