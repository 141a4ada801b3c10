/*
 * Renders a field value as text according to the type it holds, and keeps fields in a vector
 * sorted by name. The list constructor and Merge both go through Set, which keeps names sorted and
 * unique. Find relies on that order for its binary search.
 */
#include "tools/logging/formatters/value.hpp"

#include <algorithm>
#include <charconv>

#include "tools/text/format.hpp"
#include "tools/text/numfmt.hpp"

namespace tools::logging::formatters {

void Value::AppendText(std::string& out) const {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, double>) {
          AppendGeneral(out, v);
        } else if constexpr (std::is_same_v<V, tools::Error>) {
          out += v ? v.What() : "<nil>";
        } else if constexpr (std::is_same_v<V, std::chrono::nanoseconds>) {
          out += DurationText(v);
        } else {
          // Only the two 64-bit integer types get here. Their longest text is 20 characters, as in
          // -9223372036854775808, so the buffer cannot overflow and the error code needs no check.
          char buf[24];
          auto r = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, r.ptr);
        }
      },
      v_);
}

std::string Value::Text() const {
  std::string out;
  AppendText(out);
  return out;
}

namespace {

auto LowerBound(std::vector<Fields::Item>& items, std::string_view key) {
  return std::lower_bound(
      items.begin(), items.end(), key,
      [](const Fields::Item& item, std::string_view k) { return item.first < k; });
}

}  // namespace

Fields::Fields(std::initializer_list<Item> items) {
  items_.reserve(items.size());
  for (const auto& item : items) Set(item.first, item.second);
}

void Fields::Set(std::string key, Value value) {
  auto it = LowerBound(items_, key);
  if (it != items_.end() && it->first == key) {
    it->second = std::move(value);
    return;
  }
  // The position is the first name not below key, so inserting there keeps the order: b added to
  // a, c lands before c.
  items_.emplace(it, std::move(key), std::move(value));
}

void Fields::Merge(const Fields& other) {
  for (const auto& [key, value] : other) Set(key, value);
}

const Value* Fields::Find(std::string_view key) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), key,
                             [](const Item& item, std::string_view k) { return item.first < k; });
  // The pointer goes into the vector, so a later Set that inserts a field can invalidate it.
  if (it != items_.end() && it->first == key) return &it->second;
  return nullptr;
}

}  // namespace tools::logging::formatters
