#include "internal/export-tools/export_body.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <exception>
#include <tuple>

#include "tools/json/codec.hpp"
#include "tools/server-errors/service_error.hpp"

namespace internal::export_tools {

namespace uc = plugin_use_case;
using ::tools::Error;

namespace {

// The wire record of one column.
struct ColumnRecord {
  std::string Names;
  std::string Types;
  static constexpr auto kFields = std::make_tuple(::tools::json::Field("name", &ColumnRecord::Names),
                                                  ::tools::json::Field("column_type", &ColumnRecord::Types));
};

Error DecodeFailed(const Error& err) {
  if (::tools::As<ValueTooLargeError>(err))
    return ::tools::Wrap(::tools::server_errors::BadRequest("row or value too large", err),
                         "plugin_api - getRowsChan Decode failed");
  return ::tools::Wrap(err, "plugin_api - getRowsChan Decode failed");
}

// The use case's error and the reader's; the reader's failure usually reached
// the writer as the end of its rows, and is then part of the first already.
Error Combine(const Error& use_case_err, const Error& reader_err) {
  if (reader_err && ::tools::Is(use_case_err, reader_err)) return use_case_err;
  return ::tools::Join(use_case_err, reader_err);
}

// Reads the column list, then runs `write` with the columns and the rows as
// the reader thread decodes them; the reader is stopped and joined before
// this returns, whichever way `write` ends.
template <class Write>
Error WithTable(const ::tools::Context& ctx, ::tools::Reader& body, Write write) {
  RowDecoder decoder(body);
  auto columns = ReadColumns(decoder);
  if (!columns) return ::tools::server_errors::BadRequest("invalid json format", columns.error());
  decoder.LimitRowValues(columns->size());
  auto reader = getRowsChan(ctx, decoder);
  Error write_err = write(uc::ExportParams{std::move(*columns), reader->Rows()});
  return Combine(write_err, reader->Stop());
}

}  // namespace

::tools::Result<std::unique_ptr<::tools::ReadCloser>> ExportBody(const ::tools::Context& ctx, ::tools::Reader& body,
                                                                 uc::ExporterInterface& exporter) {
  std::unique_ptr<::tools::ReadCloser> file;
  Error err = WithTable(ctx, body, [&](const uc::ExportParams& params) -> Error {
    auto exported = exporter.Export(ctx, params);
    if (!exported) return exported.error();
    file = std::move(*exported);
    return {};
  });
  if (err) {
    if (file) (void)file->Close();  // the export's error is the one to report
    return ::tools::Fail(err);
  }
  return file;
}

Error ExportBodyToArchive(const ::tools::Context& ctx, ::tools::Reader& body, uc::ExporterInterface& exporter,
                          const uc::ArchiveParams& archive) {
  if (Error err = CheckPageName(archive.NewPageName))
    return ::tools::server_errors::BadRequest("invalid page name", err);
  return WithTable(ctx, body,
                   [&](const uc::ExportParams& params) { return exporter.ExportToArchive(ctx, archive, params); });
}

::tools::Result<std::vector<uc::ColumnInfo>> ReadColumns(RowDecoder& decoder) {
  // The list's tree lives in this arena and is dropped in one piece, however
  // deeply a member nests.
  boost::json::monotonic_resource arena;
  auto first = decoder.NextValue(boost::json::storage_ptr(&arena));
  if (!first) return ::tools::Fail(first.error());
  std::vector<ColumnRecord> records;
  if (auto st = ::tools::json::Read(*first, records); !st) return ::tools::Fail(st.error());
  std::vector<uc::ColumnInfo> columns;
  columns.reserve(records.size());
  for (auto& r : records) columns.push_back({std::move(r.Names), std::move(r.Types)});
  return columns;
}

RowsReader::RowsReader(const ::tools::Context& ctx, RowDecoder& decoder)
    : decoder_(decoder), rows_(std::make_shared<uc::RowsQueue>()), request_ctx_(ctx) {
  std::tie(stop_ctx_, stop_) = ::tools::WithCancel(ctx);
  decoder_.StopReadingWhen(stop_ctx_);
  thread_ = std::jthread([this] { Run(); });
}

RowsReader::~RowsReader() {
  (void)Stop();
}

Error RowsReader::Stop() {
  stopped_by_owner_.store(true, std::memory_order_relaxed);
  stop_();
  if (thread_.joinable()) thread_.join();
  return err_;
}

Error RowsReader::Cut() const {
  // The owner stops the reader once the writer is done with the rows (or has
  // failed): nothing is cut short then. Only the end of the request itself
  // (the client gone, the service stopping) leaves rows unread that the
  // writer would otherwise take for the end of the table.
  if (stopped_by_owner_.load(std::memory_order_relaxed) && !request_ctx_.Done()) return {};
  return ::tools::Wrap(request_ctx_.Err() ? request_ctx_.Err() : ::tools::ErrCanceled,
                       "plugin_api - getRowsChan stopped before the end of the rows");
}

void RowsReader::Run() {
  Error err;
  try {
    for (;;) {
      if (stop_ctx_.Done()) {
        err = Cut();
        break;
      }
      uc::RowBatch batch = rows_->Reuse();
      auto n = decoder_.NextRows(batch);
      if (!n) {
        // A read refused because the reader was stopped is a cut, not a bad body.
        err = stop_ctx_.Done() && ::tools::Is(n.error(), stop_ctx_.Err()) ? Cut() : DecodeFailed(n.error());
        break;
      }
      if (*n == 0) break;
      // The hand-over also watches the stop signal, so stopping never waits on a full queue.
      if (rows_->Send(stop_ctx_, std::move(batch)) != ::tools::ChanStatus::kOk) {
        err = Cut();
        break;
      }
    }
  } catch (const std::exception& e) {
    err = DecodeFailed(Error::New(e.what()));
  } catch (...) {
    err = DecodeFailed(Error::New("unknown exception"));
  }
  rows_->Close(err);
  err_ = err;
}

std::unique_ptr<RowsReader> getRowsChan(const ::tools::Context& ctx, RowDecoder& decoder) {
  return std::make_unique<RowsReader>(ctx, decoder);
}

Error CheckPageName(std::string_view name) {
  if (!name.empty() && name.front() == '/') return Error::New("page name starts with \"/\"");
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return Error::New("page name starts with a drive prefix");
  for (char ch : name) {
    if (ch == '\\') return Error::New("page name contains \"\\\"");
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
      return Error::New("page name contains a control character");
  }
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view seg =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return Error::New("page name has an empty, \".\" or \"..\" segment");
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace internal::export_tools
