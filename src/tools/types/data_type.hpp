#pragma once
// Rows of a data source on the wire: DataType, a list of rows, each an object
// from column key to an arbitrary JSON value.
//
// Writing (tools/json/codec.hpp): a list never set is `null`, an empty one `[]`,
// every row an object with its keys in ascending byte order. When a value is a
// NaN or an infinity, which JSON cannot carry, the values standing directly in a
// row that are NaN or infinite are replaced by null and the list is written once
// more; writing a non-const DataType makes that replacement in its rows. A NaN
// nested deeper (inside an array or object held in a row) fails the writing with
// json::UnsupportedValueError.
//
// Rows come in three forms with the same JSON: generic rows (Row, values of
// any kind); StringRows, a compact table of string values under a fixed set of
// keys, cheap to fill and to write, for loads that produce only strings; and
// JsonRows, such rows written as JSON as they are added.
//
// Values are not synchronised; a DataType handed to another thread must no
// longer be touched by the sender.

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/json/codec.hpp"

namespace tools::types {

using Any = json::Any;

// One row: column key to value, in ascending byte order of the keys.
using Row = std::map<std::string, Any, std::less<>>;

namespace detail {

// How a row of string values under a fixed list of keys is written: for each
// member of a written row, in key order without duplicates (a key given twice
// keeps the later column, as a Row would), the column it comes from and its
// prefix (`,"key":`, the first without the comma). Immutable; shared.
struct RowPlan {
  explicit RowPlan(std::vector<std::string> keys);

  // The least a row of these values takes as JSON (braces included): their
  // lengths, the members' keys and quotes, no escapes counted.
  std::size_t JsonSizeAtLeast(std::span<const std::string_view> values) const;
  // The most (every byte escaped six bytes long).
  std::size_t JsonSizeAtMost(std::span<const std::string_view> values) const;
  // Exactly.
  std::size_t JsonSize(std::span<const std::string_view> values) const;
  // Room enough to write a row of these values (JsonSizeAtMost, or JsonSize
  // when that bound is over max_bytes), or 0 (no row is that short) when the
  // row takes more than max_bytes as JSON. Reads the values' bytes only when
  // their lengths alone cannot tell. A plain count, not an optional: this runs
  // once per row sent.
  std::size_t RoomWithin(std::span<const std::string_view> values, std::size_t max_bytes) const;
  // Whether a row of these values takes at most max_bytes as JSON.
  bool FitsJson(std::span<const std::string_view> values, std::size_t max_bytes) const {
    return RoomWithin(values, max_bytes) != 0;
  }
  // Writes the row's object at out, which has room for JsonSizeAtMost (or
  // JsonSize) bytes; returns the end of what it wrote.
  char* Write(char* out, std::span<const std::string_view> values) const;

  std::vector<std::string> keys;
  std::vector<std::size_t> order;
  std::vector<std::string> prefixes;
  // What a row takes besides its values' text: braces, prefixes and quotes.
  std::size_t fixed_bytes = 2;
};

}  // namespace detail

// Rows of string values under one fixed list of keys.
class StringRows {
 public:
  StringRows() = default;
  // keys: the key of each value of a row, in the order AddRow takes the values.
  // A key given twice keeps the later value of a row, as a Row would.
  explicit StringRows(std::vector<std::string> keys);
  // Rows that refer to their values instead of copying them: AddRow keeps views,
  // which must stay valid while `owner` lives; the rows share its ownership. A
  // value asked for under many keys then costs one view per key, not one copy.
  StringRows(std::vector<std::string> keys, std::shared_ptr<const void> owner);

  const std::vector<std::string>& Keys() const { return plan_->keys; }
  // Number of rows.
  std::size_t Size() const { return rows_; }
  // Room for rows more rows holding bytes bytes of values in all.
  void Reserve(std::size_t rows, std::size_t bytes);
  // Appends a row; values[i] belongs to Keys()[i]. The values are copied,
  // unless the rows were made with an owner. Throws std::invalid_argument when
  // values.size() != Keys().size().
  void AddRow(std::span<const std::string_view> values);
  // Whether AppendJson writes at most max_bytes for a row of these values (its
  // braces included); values.size() == Keys().size(). Reads the values' bytes
  // only when their lengths alone cannot tell.
  bool RowFitsJson(std::span<const std::string_view> values, std::size_t max_bytes) const {
    return plan_->FitsJson(values, max_bytes);
  }
  // The least AppendJson writes for a row of these values: their lengths, the
  // members' keys and quotes, no escapes counted.
  std::size_t RowJsonSizeAtLeast(std::span<const std::string_view> values) const {
    return plan_->JsonSizeAtLeast(values);
  }
  // Value column of row row (both below their counts).
  std::string_view Value(std::size_t row, std::size_t column) const;
  // Row row as a generic row.
  Row RowAt(std::size_t row) const;

  // Appends the rows as a JSON array.
  void AppendJson(std::string& out) const;

 private:
  std::shared_ptr<const detail::RowPlan> plan_ = std::make_shared<const detail::RowPlan>(std::vector<std::string>{});
  // The values of all rows back to back; ends_[i] is where value i ends.
  std::string values_;
  std::vector<std::size_t> ends_;
  // With an owner: the values of all rows as views, and what keeps them valid.
  std::shared_ptr<const void> owner_;
  std::vector<std::string_view> views_;
  // Bytes of the written values (a key given twice counts once).
  std::size_t viewBytes_ = 0;

  template <class ValueAt>
  void AppendRows(std::string& out, ValueAt value_at) const;
  std::size_t rows_ = 0;
};

// Rows of string values written as JSON as they are added: the JSON that
// StringRows of the same keys and values writes, made by the thread that adds
// the rows, where the values are (a loader's thread reading a document), so
// that writing them out is one copy.
class JsonRows {
 public:
  JsonRows() : JsonRows(std::vector<std::string>{}) {}
  // keys as for StringRows.
  explicit JsonRows(std::vector<std::string> keys);

  // Empty rows under the same keys.
  JsonRows Fresh() const { return JsonRows(plan_); }
  const std::vector<std::string>& Keys() const { return plan_->keys; }
  // Number of rows.
  std::size_t Size() const { return rows_; }
  // Bytes of JSON written so far.
  std::size_t Bytes() const { return text_.size(); }
  void Reserve(std::size_t bytes) { text_.reserve(bytes); }
  // Writes a row of these values (values[i] belongs to Keys()[i]) unless it
  // takes more than max_row_bytes as JSON (braces included): then nothing is
  // written and the answer is false. Throws std::invalid_argument when
  // values.size() != Keys().size().
  bool AddRow(std::span<const std::string_view> values, std::size_t max_row_bytes);
  // The least a row of these values takes (see StringRows::RowJsonSizeAtLeast).
  std::size_t RowJsonSizeAtLeast(std::span<const std::string_view> values) const {
    return plan_->JsonSizeAtLeast(values);
  }
  // The rows as generic rows (reads the JSON back).
  std::vector<Row> ToRows() const;

  // Appends the rows as a JSON array.
  void AppendJson(std::string& out) const;

 private:
  explicit JsonRows(std::shared_ptr<const detail::RowPlan> plan) : plan_(std::move(plan)) {}

  std::shared_ptr<const detail::RowPlan> plan_;
  // The rows' objects, comma-separated, without the array's brackets.
  std::string text_;
  std::size_t rows_ = 0;
};

class DataType {
 public:
  // A list never set (written null).
  DataType() = default;
  explicit DataType(std::vector<Row> rows) : rows_(std::move(rows)) {}
  explicit DataType(StringRows rows) : rows_(std::move(rows)) {}
  explicit DataType(JsonRows rows) : rows_(std::move(rows)) {}

  // False for a list never set.
  bool IsSet() const { return !std::holds_alternative<std::monostate>(rows_); }
  // Number of rows (0 when not set).
  std::size_t Size() const;
  // The generic rows, or null when not set or held as StringRows.
  const std::vector<Row>* Rows() const { return std::get_if<std::vector<Row>>(&rows_); }
  std::vector<Row>* Rows() { return std::get_if<std::vector<Row>>(&rows_); }
  // The string rows, or null when not held as StringRows.
  const StringRows* Strings() const { return std::get_if<StringRows>(&rows_); }
  // The rows written as JSON, or null when not held so.
  const JsonRows* Json() const { return std::get_if<JsonRows>(&rows_); }
  // Every row as a generic row (copies).
  std::vector<Row> ToRows() const;

  // Same set-ness and same rows, whatever the form.
  friend bool operator==(const DataType& a, const DataType& b);

 private:
  friend struct json::Codec<DataType>;
  std::variant<std::monostate, std::vector<Row>, StringRows, JsonRows> rows_;
};

}  // namespace tools::types

namespace tools::json {

template <>
struct Codec<types::DataType> {
  // Does not change d: NaN and infinite row values are written as null instead.
  static Status Append(std::string& out, const types::DataType& d);
  // Replaces NaN and infinite row values in d by null before the second attempt.
  static Status Append(std::string& out, types::DataType& d);
  // null leaves d unset; elements that are null become empty rows.
  static Status Read(const Any& in, types::DataType& d, ReadState& state);
};

}  // namespace tools::json
