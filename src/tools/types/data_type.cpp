/*
 * Stores rows as generic maps, as string tables or as ready-made JSON text, and writes all three
 * as the same JSON. A RowPlan, computed once from the column keys, fixes the member order and
 * prefixes that both string forms write with, so a repeated key is resolved the same way in each.
 * DataType picks the form it holds, and comparison falls back to generic rows when the forms
 * differ. The codec at the end copies or formats the rows, and retries generic rows once when a
 * value cannot be expressed in JSON.
 */
#include "tools/types/data_type.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace tools::types {

namespace detail {

RowPlan::RowPlan(std::vector<std::string> k) : keys(std::move(k)) {
  // Stable sort keeps equal keys in column order, so the last of a run is the
  // column whose value wins.
  std::vector<std::size_t> byKey(keys.size());
  std::iota(byKey.begin(), byKey.end(), 0);
  std::stable_sort(byKey.begin(), byKey.end(), [this](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  // For keys b, a, b the sorted columns are 1, 0, 2; column 0 is skipped because column 2 has the
  // same key. That leaves order {1, 2} with prefixes "a": and ,"b": and fixed_bytes 2 + 6 + 7 =
  // 15, the length of {"a":"","b":""}.
  for (std::size_t i = 0; i < byKey.size(); ++i) {
    if (i + 1 < byKey.size() && keys[byKey[i + 1]] == keys[byKey[i]]) continue;
    std::string prefix = order.empty() ? "" : ",";
    json::AppendString(prefix, keys[byKey[i]]);
    prefix.push_back(':');
    order.push_back(byKey[i]);
    // The extra 2 is for the quotes around the value.
    fixed_bytes += prefix.size() + 2;
    prefixes.push_back(std::move(prefix));
  }
}

std::size_t RowPlan::JsonSizeAtLeast(std::span<const std::string_view> values) const {
  std::size_t least = fixed_bytes;
  for (const std::size_t i : order) least += values[i].size();
  return least;
}

std::size_t RowPlan::JsonSizeAtMost(std::span<const std::string_view> values) const {
  // Every byte of a value takes one to six bytes escaped.
  std::size_t most = fixed_bytes;
  for (const std::size_t i : order) most += 6 * values[i].size();
  return most;
}

// Starts from the braces alone, not from fixed_bytes, because StringSize already includes the
// quotes of each value.
std::size_t RowPlan::JsonSize(std::span<const std::string_view> values) const {
  std::size_t exact = 2;
  for (std::size_t j = 0; j < order.size(); ++j) exact += prefixes[j].size() + json::StringSize(values[order[j]]);
  return exact;
}

// Goes from cheap to costly: both bounds need only lengths, and the bytes are scanned only when
// the limit lies between them. With the single key k (fixed_bytes 8) and ten plain characters the
// bounds are 18 and 68: a limit of 100 returns 68, a limit of 17 returns 0, and a limit of 20
// needs the scan and returns 18.
std::size_t RowPlan::RoomWithin(std::span<const std::string_view> values, std::size_t max_bytes) const {
  if (const std::size_t most = JsonSizeAtMost(values); most <= max_bytes) return most;
  if (JsonSizeAtLeast(values) > max_bytes) return 0;
  if (const std::size_t exact = JsonSize(values); exact <= max_bytes) return exact;
  return 0;
}

char* RowPlan::Write(char* out, std::span<const std::string_view> values) const {
  *out++ = '{';
  for (std::size_t j = 0; j < order.size(); ++j)
    out = json::WriteString(json::WriteRaw(out, prefixes[j]), values[order[j]]);
  *out++ = '}';
  return out;
}

}  // namespace detail

StringRows::StringRows(std::vector<std::string> keys)
    : plan_(std::make_shared<const detail::RowPlan>(std::move(keys))) {}

StringRows::StringRows(std::vector<std::string> keys, std::shared_ptr<const void> owner)
    : StringRows(std::move(keys)) {
  // A null owner leaves the table in copying mode, since the other methods choose the storage by
  // testing owner_.
  owner_ = std::move(owner);
}

// With an owner only views are stored, so the byte count is not used.
void StringRows::Reserve(std::size_t rows, std::size_t bytes) {
  if (owner_) {
    views_.reserve(views_.size() + rows * Keys().size());
    return;
  }
  ends_.reserve(ends_.size() + rows * Keys().size());
  values_.reserve(values_.size() + bytes);
}

void StringRows::AddRow(std::span<const std::string_view> values) {
  if (values.size() != Keys().size())
    throw std::invalid_argument("StringRows::AddRow: value count differs from key count");
  if (owner_) {
    views_.insert(views_.end(), values.begin(), values.end());
    // Counts only the columns that get written, though the views of all columns are stored to keep
    // the row-times-columns indexing intact.
    for (std::size_t j : plan_->order) viewBytes_ += values[j].size();
  } else {
    for (auto v : values) {
      values_.append(v);
      ends_.push_back(values_.size());
    }
  }
  ++rows_;
}

// Values "ab", "" and "c" give ends_ 2, 2, 3, so value 2 spans bytes 2 to 3 and value 1 is empty.
// In copying mode the view points into values_, and adding a row may invalidate it.
std::string_view StringRows::Value(std::size_t row, std::size_t column) const {
  const std::size_t i = row * Keys().size() + column;
  if (owner_) return views_[i];
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(values_).substr(begin, ends_[i] - begin);
}

Row StringRows::RowAt(std::size_t row) const {
  Row r;
  // Ascending columns with plain assignment let the later of two equal keys win, in agreement with
  // the plan's order.
  for (std::size_t c = 0; c < Keys().size(); ++c) r[Keys()[c]] = Any(Value(row, c));
  return r;
}

void StringRows::AppendJson(std::string& out) const {
  // Each value costs at least its bytes, two quotes and its prefix.
  std::size_t prefixBytes = 0;
  for (const auto& p : plan_->prefixes) prefixBytes += p.size() + 2;
  // The 3 covers a row's braces and comma, the final 2 the array brackets. Escapes are not
  // counted, so the string may still grow.
  out.reserve(out.size() + (owner_ ? viewBytes_ : values_.size()) + rows_ * (prefixBytes + 3) + 2);
  if (owner_) {
    AppendRows(out, [this](std::size_t i) { return views_[i]; });
  } else {
    const char* base = values_.data();
    AppendRows(out, [this, base](std::size_t i) {
      const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
      return std::string_view(base + begin, ends_[i] - begin);
    });
  }
}

template <class ValueAt>
void StringRows::AppendRows(std::string& out, ValueAt value_at) const {
  const std::size_t columns = Keys().size();
  out.push_back('[');
  for (std::size_t r = 0; r < rows_; ++r) {
    if (r != 0) out.push_back(',');
    out.push_back('{');
    const std::size_t first = r * columns;
    for (std::size_t j = 0; j < plan_->order.size(); ++j) {
      out.append(plan_->prefixes[j]);
      json::AppendString(out, value_at(first + plan_->order[j]));
    }
    out.push_back('}');
  }
  out.push_back(']');
}

JsonRows::JsonRows(std::vector<std::string> keys)
    : plan_(std::make_shared<const detail::RowPlan>(std::move(keys))) {}

bool JsonRows::AddRow(std::span<const std::string_view> values, std::size_t max_row_bytes) {
  if (values.size() != Keys().size())
    throw std::invalid_argument("JsonRows::AddRow: value count differs from key count");
  // Decided before text_ is touched, so a refused row leaves the earlier rows and the count as
  // they were.
  const std::size_t room = plan_->RoomWithin(values, max_row_bytes);
  if (room == 0) return false;
  const std::size_t mark = text_.size();
  // Grows the text by the room plus one byte for a comma, without filling it first. The room may
  // be an upper bound, so the callback returns the length really written and the string is cut to
  // that.
  text_.resize_and_overwrite(mark + 1 + room, [&](char* base, std::size_t) {
    char* out = base + mark;
    if (rows_ != 0) *out++ = ',';
    return static_cast<std::size_t>(plan_->Write(out, values) - base);
  });
  ++rows_;
  return true;
}

std::vector<Row> JsonRows::ToRows() const {
  // text_ holds bare comma-separated objects; only with the brackets AppendJson adds does it parse
  // as one JSON value.
  std::string array;
  AppendJson(array);
  auto parsed = json::Parse(array);
  std::vector<Row> rows;
  json::ReadState state;
  if (!parsed || !json::ReadValue(*parsed, rows, state))
    throw std::logic_error("JsonRows::ToRows: the rows' own JSON does not read back");
  return rows;
}

void JsonRows::AppendJson(std::string& out) const {
  out.reserve(out.size() + text_.size() + 2);
  out.push_back('[');
  out.append(text_);
  out.push_back(']');
}

std::size_t DataType::Size() const {
  if (const auto* rows = Rows()) return rows->size();
  if (const auto* strings = Strings()) return strings->Size();
  if (const auto* json = Json()) return json->Size();
  return 0;
}

std::vector<Row> DataType::ToRows() const {
  if (const auto* rows = Rows()) return *rows;
  std::vector<Row> out;
  if (const auto* strings = Strings()) {
    out.reserve(strings->Size());
    for (std::size_t r = 0; r < strings->Size(); ++r) out.push_back(strings->RowAt(r));
  }
  if (const auto* json = Json()) out = json->ToRows();
  return out;
}

bool operator==(const DataType& a, const DataType& b) {
  // Needed because an unset list and an empty one both convert to no rows and would otherwise
  // compare equal.
  if (a.IsSet() != b.IsSet()) return false;
  if (a.Rows() && b.Rows()) return *a.Rows() == *b.Rows();
  return a.ToRows() == b.ToRows();
}

}  // namespace tools::types

namespace tools::json {
namespace {

bool NonFinite(const Any& v) {
  return v.is_double() && !std::isfinite(v.get_double());
}

// nullNonFinite: write the NaN and infinite values standing directly in a row as
// null (the second attempt over rows that may not be changed).
Status AppendRows(std::string& out, const std::vector<types::Row>& rows, bool nullNonFinite) {
  out.push_back('[');
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r != 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    for (const auto& [key, value] : rows[r]) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (nullNonFinite && NonFinite(value)) {
        out.append("null", 4);
      } else if (auto st = AppendAny(out, value); !st) {
        return st;
      }
    }
    out.push_back('}');
  }
  out.push_back(']');
  return {};
}

// D is the const or the mutable DataType, so one body serves both Append overloads, and its
// constness decides how the retry treats NaN and infinite values.
template <class D>
Status AppendDataType(std::string& out, D& d) {
  if (const auto* strings = d.Strings()) {
    strings->AppendJson(out);
    return {};
  }
  if (const auto* json = d.Json()) {
    json->AppendJson(out);
    return {};
  }
  auto* rows = d.Rows();
  if (!rows) {
    out.append("null", 4);
    return {};
  }
  // Remembers where this list starts, so that a failed first attempt can be cut off without losing
  // what the caller had already written.
  const std::size_t mark = out.size();
  auto st = AppendRows(out, *rows, false);
  // Only an unsupported value earns a second attempt; on any other error the partial text stays in
  // out.
  if (st || !As<UnsupportedValueError>(st.error())) return st;
  out.resize(mark);
  if constexpr (std::is_const_v<D>) {
    return AppendRows(out, *rows, true);
  } else {
    // Replaces only values standing directly in a row. A NaN nested deeper survives this loop, so
    // the second attempt fails on it and returns that error.
    for (auto& row : *rows)
      for (auto& [key, value] : row)
        if (NonFinite(value)) value = nullptr;
    return AppendRows(out, *rows, false);
  }
}

}  // namespace

Status Codec<types::DataType>::Append(std::string& out, const types::DataType& d) {
  return AppendDataType(out, d);
}

Status Codec<types::DataType>::Append(std::string& out, types::DataType& d) {
  return AppendDataType(out, d);
}

Status Codec<types::DataType>::Read(const Any& in, types::DataType& d, ReadState& state) {
  if (in.is_null()) {
    d = types::DataType();
    return {};
  }
  // Read into a local first, so a failed read leaves d unchanged. Rows read this way are held in
  // the generic form, whichever form wrote them.
  std::vector<types::Row> rows;
  if (auto st = ReadValue(in, rows, state); !st) return st;
  d = types::DataType(std::move(rows));
  return {};
}

}  // namespace tools::json
