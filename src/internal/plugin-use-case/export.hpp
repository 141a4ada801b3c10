#pragma once
// The records of an export: the table handed over by the export handlers and the
// archive page it goes to.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/concurrency/channel.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"

namespace internal::plugin_use_case {

// One export column (not the wire record of the plugin API).
struct ColumnInfo {
  std::string Name;
  std::string ColumnType;  // copied into the document as given, never checked
};

// What one row value is. A list or an object arrives already rendered as its
// generic debug text ("[1 a <nil>]", "map[a:1]"), which is all a document needs.
enum class ValueKind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kComposite };

// One value of a row: a number, or a text held by the batch (kString: the
// string's bytes as sent, not checked for UTF-8; kComposite: the debug text).
// 16 bytes: rows are copied and read by the million.
struct RowValue {
  double number = 0;           // kNumber
  std::uint32_t offset = 0;    // of the text in the batch
  std::uint32_t size_kind = 0;  // the text's size << 3 | the kind

  RowValue() = default;
  // Spelled out for the batch's in-place emplace_back (clang 14 has no
  // parenthesized aggregate initialization).
  constexpr RowValue(double n, std::uint32_t off, std::uint32_t sk) : number(n), offset(off), size_kind(sk) {}

  ValueKind kind() const { return static_cast<ValueKind>(size_kind & 7); }
  std::uint32_t size() const { return size_kind >> 3; }
  static RowValue Of(ValueKind k, double d = 0, std::size_t offset = 0, std::size_t size = 0) {
    return RowValue(d, static_cast<std::uint32_t>(offset),
                    static_cast<std::uint32_t>(size << 3) | static_cast<std::uint32_t>(k));
  }
};

// Consecutive rows in one allocation-friendly block: the values of every row
// side by side and their texts in one buffer. Clearing keeps the capacity, so a
// recycled batch is refilled without allocating. Not thread-safe; handed from
// the producer to the consumer whole.
class RowBatch {
 public:
  std::size_t Rows() const { return row_ends_.size(); }
  bool Empty() const { return row_ends_.empty(); }
  // The values of row i (0 <= i < Rows()), in column order.
  std::span<const RowValue> Row(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : row_ends_[i - 1];
    return {slots_.data() + begin, row_ends_[i] - begin};
  }
  // How many values row i had as sent: the values of Row(i), and those a
  // limited decoder counted without keeping.
  std::size_t Length(std::size_t i) const {
    auto it = std::lower_bound(cut_rows_.begin(), cut_rows_.end(), std::pair{i, std::size_t{0}});
    return Row(i).size() + (it != cut_rows_.end() && it->first == i ? it->second : 0);
  }
  // The text of a kString or kComposite value of this batch.
  std::string_view Text(const RowValue& v) const { return {text_.data() + v.offset, v.size()}; }
  // Bytes held by the rows, the measure of the queue's look-ahead.
  std::size_t Bytes() const { return text_.size() + used_ * sizeof(RowValue); }
  // Bytes allocated, used or not.
  std::size_t Capacity() const { return text_.capacity() + slots_.capacity() * sizeof(RowValue); }
  void Clear() {
    text_.clear();
    used_ = 0;
    row_ends_.clear();
    cut_rows_.clear();
    row_text_start_ = 0;
  }

  // Building, value by value; EndRow closes the row, DropOpenRow forgets the
  // values added since the last EndRow. A text is limited to 512 MiB, the
  // texts of a batch to 4 GiB.
  void AddNull() { Add(ValueKind::kNull); }
  void AddBool(bool b) { Add(b ? ValueKind::kTrue : ValueKind::kFalse); }
  void AddNumber(double d) { Push(ValueKind::kNumber, d, 0, 0); }
  void AddString(std::string_view s) { AddText(ValueKind::kString, s); }
  void AddComposite(std::string_view debug_text) { AddText(ValueKind::kComposite, debug_text); }
  // A text written straight into TextBuffer(): the bytes from `start` (a size
  // of TextBuffer() taken before writing them) to its end.
  void AddTextFrom(ValueKind kind, std::size_t start) {
    Push(kind, 0, start, text_.size() - start);
  }
  std::string& TextBuffer() { return text_; }
  // dropped: values of the row counted but not kept.
  void EndRow(std::size_t dropped = 0) {
    if (dropped != 0) cut_rows_.emplace_back(row_ends_.size(), dropped);
    row_ends_.push_back(used_);
    row_text_start_ = text_.size();
  }
  void DropOpenRow() {
    used_ = row_ends_.empty() ? 0 : row_ends_.back();
    text_.resize(row_text_start_);
  }

 private:
  void Add(ValueKind k) { Push(k, 0, 0, 0); }
  // The value is written field by field into a slot made beforehand: a
  // RowValue made by the caller and copied in would be read back as one
  // 16-byte load right after its narrower stores, which the processor cannot
  // forward (a stall per value); and vector::emplace_back, with its growth
  // inside, is not inlined, so every value paid for a call that saves six
  // registers.
  void Push(ValueKind k, double d, std::size_t offset, std::size_t size) {
    if (used_ == slots_.size()) [[unlikely]]
      Grow();
    RowValue& v = slots_[used_++];
    v.number = d;
    v.offset = static_cast<std::uint32_t>(offset);
    v.size_kind = static_cast<std::uint32_t>(size << 3) | static_cast<std::uint32_t>(k);
  }
  [[gnu::noinline]] void Grow() { slots_.resize(std::max<std::size_t>(256, slots_.size() * 2)); }
  void AddText(ValueKind kind, std::string_view s) {
    const std::size_t start = text_.size();
    text_.append(s);
    AddTextFrom(kind, start);
  }

  std::string text_;
  std::vector<RowValue> slots_;  // the values are slots_[0, used_); the rest is room
  std::size_t used_ = 0;
  std::vector<std::size_t> row_ends_;  // one past each row's last value
  std::vector<std::pair<std::size_t, std::size_t>> cut_rows_;  // (row, values dropped), by row
  std::size_t row_text_start_ = 0;     // where the open row's texts begin
};

// The hand-over of rows from the request body's decoder to the writer: batches
// of rows in order, then the end of the rows, clean or with the producer's
// failure. Emptied batches travel back for reuse. One producer, one consumer;
// thread-safe between them.
class RowsQueue {
 public:
  // Batches that may wait for the consumer.
  static constexpr std::size_t kDefaultCapacity = 2;

  explicit RowsQueue(std::size_t capacity = kDefaultCapacity);

  // Producer side.
  // An empty batch to fill: a recycled one when there is one.
  RowBatch Reuse();
  // kOk once queued; kClosed or kCancelled (ctx ended, the batch dropped) while
  // waiting for room.
  ::tools::ChanStatus Send(const ::tools::Context& ctx, RowBatch batch);
  // Ends the rows. err: the producer's failure, which the consumer gets after
  // the batches already queued; none for a clean end. Only the first call counts.
  void Close(::tools::Error err = {});

  // Consumer side.
  // The next batch, or nullopt at the end of the rows. At the end *err is the
  // producer's failure (none for a clean end), or ctx's error when ctx ended
  // first (ErrCanceled when it has none).
  std::optional<RowBatch> Recv(const ::tools::Context& ctx, ::tools::Error* err);
  // Hands an emptied batch back to the producer. Large buffers (one huge row)
  // are freed rather than kept.
  void Recycle(RowBatch batch);

 private:
  ::tools::Channel<RowBatch> items_;
  ::tools::Channel<RowBatch> free_;
  std::mutex mu_;
  bool closed_ = false;
  ::tools::Error end_;
};

struct ExportParams {
  // The columns in order; an empty list is a valid table without columns.
  std::vector<ColumnInfo> ColumnsInfo;
  // Filled by the producer, which closes it after the last row. Must not be null.
  std::shared_ptr<RowsQueue> RowsChan;
};

struct ArchiveParams {
  std::string ID;           // an id returned by CreateArchive
  std::string NewPageName;  // the entry's name, used exactly as given
};

}  // namespace internal::plugin_use_case
