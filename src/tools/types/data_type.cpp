#include "tools/types/data_type.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace tools::types {

StringRows::StringRows(std::vector<std::string> keys) : keys_(std::move(keys)) {
  // Stable sort keeps equal keys in column order, so the last of a run is the
  // column whose value wins.
  std::vector<std::size_t> byKey(keys_.size());
  std::iota(byKey.begin(), byKey.end(), 0);
  std::stable_sort(byKey.begin(), byKey.end(),
                   [this](std::size_t a, std::size_t b) { return keys_[a] < keys_[b]; });
  for (std::size_t i = 0; i < byKey.size(); ++i) {
    if (i + 1 < byKey.size() && keys_[byKey[i + 1]] == keys_[byKey[i]]) continue;
    std::string prefix = order_.empty() ? "" : ",";
    json::AppendString(prefix, keys_[byKey[i]]);
    prefix.push_back(':');
    order_.push_back(byKey[i]);
    prefixes_.push_back(std::move(prefix));
  }
}

StringRows::StringRows(std::vector<std::string> keys, std::shared_ptr<const void> owner)
    : StringRows(std::move(keys)) {
  owner_ = std::move(owner);
}

void StringRows::Reserve(std::size_t rows, std::size_t bytes) {
  if (owner_) {
    views_.reserve(views_.size() + rows * keys_.size());
    return;
  }
  ends_.reserve(ends_.size() + rows * keys_.size());
  values_.reserve(values_.size() + bytes);
}

void StringRows::AddRow(std::span<const std::string_view> values) {
  if (values.size() != keys_.size())
    throw std::invalid_argument("StringRows::AddRow: value count differs from key count");
  if (owner_) {
    views_.insert(views_.end(), values.begin(), values.end());
    for (std::size_t j : order_) viewBytes_ += values[j].size();
  } else {
    for (auto v : values) {
      values_.append(v);
      ends_.push_back(values_.size());
    }
  }
  ++rows_;
}

std::size_t StringRows::RowJsonSizeAtLeast(std::span<const std::string_view> values) const {
  std::size_t least = 2;
  for (std::size_t j = 0; j < order_.size(); ++j) least += prefixes_[j].size() + 2 + values[order_[j]].size();
  return least;
}

bool StringRows::RowFitsJson(std::span<const std::string_view> values, std::size_t max_bytes) const {
  // Every byte of a value takes one to six bytes escaped.
  std::size_t least = 2, most = 2;
  for (std::size_t j = 0; j < order_.size(); ++j) {
    const std::size_t n = values[order_[j]].size();
    least += prefixes_[j].size() + 2 + n;
    most += prefixes_[j].size() + 2 + 6 * n;
  }
  if (most <= max_bytes) return true;
  if (least > max_bytes) return false;
  std::size_t exact = 2;
  for (std::size_t j = 0; j < order_.size(); ++j)
    exact += prefixes_[j].size() + json::StringSize(values[order_[j]]);
  return exact <= max_bytes;
}

std::string_view StringRows::Value(std::size_t row, std::size_t column) const {
  const std::size_t i = row * keys_.size() + column;
  if (owner_) return views_[i];
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(values_).substr(begin, ends_[i] - begin);
}

Row StringRows::RowAt(std::size_t row) const {
  Row r;
  for (std::size_t c = 0; c < keys_.size(); ++c) r[keys_[c]] = Any(Value(row, c));
  return r;
}

void StringRows::AppendJson(std::string& out) const {
  // Each value costs at least its bytes, two quotes and its prefix.
  std::size_t prefixBytes = 0;
  for (const auto& p : prefixes_) prefixBytes += p.size() + 2;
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
  const std::size_t columns = keys_.size();
  out.push_back('[');
  for (std::size_t r = 0; r < rows_; ++r) {
    if (r != 0) out.push_back(',');
    out.push_back('{');
    const std::size_t first = r * columns;
    for (std::size_t j = 0; j < order_.size(); ++j) {
      out.append(prefixes_[j]);
      json::AppendString(out, value_at(first + order_[j]));
    }
    out.push_back('}');
  }
  out.push_back(']');
}

std::size_t DataType::Size() const {
  if (const auto* rows = Rows()) return rows->size();
  if (const auto* strings = Strings()) return strings->Size();
  return 0;
}

std::vector<Row> DataType::ToRows() const {
  if (const auto* rows = Rows()) return *rows;
  std::vector<Row> out;
  if (const auto* strings = Strings()) {
    out.reserve(strings->Size());
    for (std::size_t r = 0; r < strings->Size(); ++r) out.push_back(strings->RowAt(r));
  }
  return out;
}

bool operator==(const DataType& a, const DataType& b) {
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

template <class D>
Status AppendDataType(std::string& out, D& d) {
  if (const auto* strings = d.Strings()) {
    strings->AppendJson(out);
    return {};
  }
  auto* rows = d.Rows();
  if (!rows) {
    out.append("null", 4);
    return {};
  }
  const std::size_t mark = out.size();
  auto st = AppendRows(out, *rows, false);
  if (st || !As<UnsupportedValueError>(st.error())) return st;
  out.resize(mark);
  if constexpr (std::is_const_v<D>) {
    return AppendRows(out, *rows, true);
  } else {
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
  std::vector<types::Row> rows;
  if (auto st = ReadValue(in, rows, state); !st) return st;
  d = types::DataType(std::move(rows));
  return {};
}

}  // namespace tools::json
