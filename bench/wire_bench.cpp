// Writing the chunks of a streamed row load: 1000 rows of 10 string columns
// keyed "0".."9", into one reused buffer. Bytes processed are bytes written.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/remote/plugin-client/records.hpp"

namespace {

using tools::remote::plugin_client::DataChunk;
using tools::types::DataType;
using tools::types::JsonRows;
using tools::types::Row;
using tools::types::StringRows;

constexpr int kRows = 1000;
constexpr int kColumns = 10;

std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (int c = 0; c < kColumns; ++c) keys.push_back(std::to_string(c));
  return keys;
}

// Short values as a document holds them: names, numbers, dates, some Cyrillic.
std::string Value(int r, int c) {
  switch (c % 5) {
    case 0:
      return "item-" + std::to_string(r);
    case 1:
      return std::to_string(r * 37 % 100000);
    case 2:
      return "2024-05-" + std::to_string(10 + r % 20) + "T12:00:00";
    case 3:
      return "Москва";
    default:
      return r % 7 == 0 ? "a & b" : "plain text";
  }
}

// Every value of the table, row after row, where a parsed document keeps
// them: in one text, between the markup around them.
struct Cells {
  std::string text;
  std::vector<std::string_view> views;
  std::string_view operator[](std::size_t i) const { return views[i]; }
};

std::shared_ptr<const Cells> MakeCells() {
  auto cells = std::make_shared<Cells>();
  std::vector<std::pair<std::size_t, std::size_t>> at;
  for (int r = 0; r < kRows; ++r) {
    cells->text += "<item>";
    for (int c = 0; c < kColumns; ++c) {
      cells->text += "<field>";
      const std::string v = Value(r, c);
      at.emplace_back(cells->text.size(), v.size());
      cells->text += v + "</field>";
    }
    cells->text += "</item>";
  }
  for (auto [offset, size] : at) cells->views.push_back(std::string_view(cells->text).substr(offset, size));
  return cells;
}

// Rows that copy their values, or (referenced) refer to the cells.
StringRows MakeStringRows(bool referenced = false) {
  auto cells = MakeCells();
  StringRows rows = referenced ? StringRows(Keys(), cells) : StringRows(Keys());
  rows.Reserve(kRows, kRows * kColumns * 12);
  std::vector<std::string_view> views(kColumns);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) views[c] = (*cells)[r * kColumns + c];
    rows.AddRow(views);
  }
  return rows;
}

std::vector<Row> MakeGenericRows() {
  const auto keys = Keys();
  std::vector<Row> rows(kRows);
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) rows[r][keys[c]] = Value(r, c);
  return rows;
}

void WriteChunks(benchmark::State& state, DataChunk chunk) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!tools::json::Append(out, chunk)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
    state.SetBytesProcessed(state.bytes_processed() + static_cast<std::int64_t>(out.size()));
  }
}

void BM_WriteChunkStringRows(benchmark::State& state) {
  WriteChunks(state, DataChunk{DataType(MakeStringRows()), 0, 0, false, ""});
}
BENCHMARK(BM_WriteChunkStringRows);

void BM_WriteChunkReferencedStringRows(benchmark::State& state) {
  WriteChunks(state, DataChunk{DataType(MakeStringRows(true)), 0, 0, false, ""});
}
BENCHMARK(BM_WriteChunkReferencedStringRows);

void BM_WriteChunkGenericRows(benchmark::State& state) {
  WriteChunks(state, DataChunk{DataType(MakeGenericRows()), 0, 0, false, ""});
}
BENCHMARK(BM_WriteChunkGenericRows);

// Filling a chunk's rows from values already held (the producer's share):
// copied, or referred to and checked against the row cap as a load does.
void BuildStringRows(benchmark::State& state, bool referenced) {
  const auto cells = MakeCells();
  std::vector<std::string_view> views(kColumns);
  std::int64_t bytes = 0;
  for (auto v : cells->views) bytes += static_cast<std::int64_t>(v.size());
  for (auto _ : state) {
    StringRows rows = referenced ? StringRows(Keys(), cells) : StringRows(Keys());
    rows.Reserve(kRows, static_cast<std::size_t>(bytes));
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) views[c] = (*cells)[r * kColumns + c];
      if (referenced && !rows.RowFitsJson(views, 64u << 20)) state.SkipWithError("row too large");
      rows.AddRow(views);
    }
    benchmark::DoNotOptimize(rows);
    state.SetBytesProcessed(state.bytes_processed() + bytes);
  }
}

void BM_BuildStringRows(benchmark::State& state) { BuildStringRows(state, false); }
BENCHMARK(BM_BuildStringRows);

void BM_BuildReferencedStringRows(benchmark::State& state) { BuildStringRows(state, true); }
BENCHMARK(BM_BuildReferencedStringRows);

// Writing the rows' JSON as they are added, checked against the row cap as a
// load does (the producer's share; the consumer then only copies the text).
void BM_BuildJsonRows(benchmark::State& state) {
  const auto cells = MakeCells();
  std::vector<std::string_view> views(kColumns);
  std::int64_t bytes = 0;
  for (auto v : cells->views) bytes += static_cast<std::int64_t>(v.size());
  std::size_t last = 0;
  for (auto _ : state) {
    JsonRows rows(Keys());
    rows.Reserve(last);
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) views[c] = (*cells)[r * kColumns + c];
      if (!rows.AddRow(views, 64u << 20)) state.SkipWithError("row too large");
    }
    last = rows.Bytes();
    benchmark::DoNotOptimize(rows);
    state.SetBytesProcessed(state.bytes_processed() + bytes);
  }
}
BENCHMARK(BM_BuildJsonRows);

void BM_WriteChunkJsonRows(benchmark::State& state) {
  const auto cells = MakeCells();
  JsonRows rows(Keys());
  std::vector<std::string_view> views(kColumns);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) views[c] = (*cells)[r * kColumns + c];
    (void)rows.AddRow(views, 64u << 20);
  }
  WriteChunks(state, DataChunk{DataType(std::move(rows)), 0, 0, false, ""});
}
BENCHMARK(BM_WriteChunkJsonRows);

}  // namespace
BENCHMARK_MAIN();
