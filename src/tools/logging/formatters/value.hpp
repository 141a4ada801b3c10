#pragma once
// Field values of log records and the sorted field set one record carries.
// Values and field sets are plain values: copy them freely; concurrent reads are
// safe, a write needs exclusive access.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tools/errors/error.hpp"

namespace tools::logging::formatters {

// One field value. Integers keep their signedness; text is owned.
class Value {
 public:
  using Variant = std::variant<std::string, std::int64_t, std::uint64_t, double, bool, tools::Error,
                               std::chrono::nanoseconds>;

  Value() = default;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(float d) : v_(static_cast<double>(d)) {}
  Value(tools::Error e) : v_(std::move(e)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }

  const Variant& Get() const { return v_; }
  // The text when this is a string value, else null.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }

  // Default text: numbers in decimal (doubles in shortest round-trip form), a bool
  // as true/false, an error as its message ("<nil>" for no error), a duration as
  // "1.5s".
  void AppendText(std::string& out) const;
  std::string Text() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Variant v_;
};

// Field name to value, kept sorted by name in ascending byte order; names are unique.
class Fields {
 public:
  using Item = std::pair<std::string, Value>;
  using const_iterator = std::vector<Item>::const_iterator;

  Fields() = default;
  // Later items replace earlier ones of the same name.
  Fields(std::initializer_list<Item> items);

  // Adds the field, replacing one of the same name.
  void Set(std::string key, Value value);
  // Every field of other, replacing those of the same name.
  void Merge(const Fields& other);
  // The value under key, or null.
  const Value* Find(std::string_view key) const;
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const Fields&, const Fields&) = default;

 private:
  std::vector<Item> items_;
};

}  // namespace tools::logging::formatters
