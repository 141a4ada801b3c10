// Writing the chunks of a streamed row load: 1000 rows of 10 string columns
// keyed "0".."9", into one reused buffer. Bytes processed are bytes written.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tools/remote/plugin-client/records.hpp"

namespace {

using tools::remote::plugin_client::DataChunk;
using tools::types::DataType;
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

StringRows MakeStringRows() {
  StringRows rows(Keys());
  rows.Reserve(kRows, kRows * kColumns * 12);
  std::vector<std::string> cells(kColumns);
  std::vector<std::string_view> views(kColumns);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kColumns; ++c) views[c] = cells[c] = Value(r, c);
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

void BM_WriteChunkGenericRows(benchmark::State& state) {
  WriteChunks(state, DataChunk{DataType(MakeGenericRows()), 0, 0, false, ""});
}
BENCHMARK(BM_WriteChunkGenericRows);

// Filling a chunk's rows from values already held (the producer's share).
void BM_BuildStringRows(benchmark::State& state) {
  std::vector<std::string> cells;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) cells.push_back(Value(r, c));
  std::vector<std::string_view> views(kColumns);
  std::int64_t bytes = 0;
  for (const auto& s : cells) bytes += static_cast<std::int64_t>(s.size());
  for (auto _ : state) {
    StringRows rows(Keys());
    rows.Reserve(kRows, static_cast<std::size_t>(bytes));
    for (int r = 0; r < kRows; ++r) {
      for (int c = 0; c < kColumns; ++c) views[c] = cells[r * kColumns + c];
      rows.AddRow(views);
    }
    benchmark::DoNotOptimize(rows);
    state.SetBytesProcessed(state.bytes_processed() + bytes);
  }
}
BENCHMARK(BM_BuildStringRows);

}  // namespace
BENCHMARK_MAIN();
