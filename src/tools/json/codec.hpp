#pragma once
// The one JSON codec of the wire records: a generic writer and a generic reader
// for every record that declares its members with kFields (tools/json/fields.hpp).
//
// Supported member types: bool, integers and enums (written as their integer),
// double, std::string, Any (an arbitrary JSON value), std::optional<T>,
// std::vector<T>, std::map<std::string, T> (members in ascending byte order of
// the keys), records with kFields, and any type with a Codec<T> specialisation.
//
// Writing appends to a caller's std::string: compact, members in declaration
// order, none left out; an absent optional (a never-set list included) is
// `null`, an empty list `[]`. Objects of an Any value are written with their
// keys in ascending byte order, like maps. Strings are escaped as the platform's
// peers do (see AppendString).
//
// Reading matches each member of an object to a field by exact key first, then by
// ASCII case-insensitive key; unknown members are ignored; a missing member leaves
// the field as it is, `null` empties optionals, lists, maps and Any values and
// leaves other fields as they are. Numbers read into an Any become doubles. A JSON
// value of the wrong kind fails with a TypeError naming the field path, such as
// "columns[0].Name".
//
// All functions are reentrant; values are not synchronised.

#include <array>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/json/fields.hpp"
#include "tools/json/string_writer.hpp"

namespace tools::json {

// An arbitrary JSON value. Numbers read from the wire are doubles.
using Any = boost::json::value;

// A JSON value of the wrong kind for its field.
class TypeError final : public ErrorImpl {
 public:
  TypeError(std::string path, std::string got, std::string want)
      : path_(std::move(path)), got_(std::move(got)), want_(std::move(want)) {}
  // "tools json: field columns[0].Name: cannot read number as string"; without a
  // path (the top value): "tools json: cannot read array as object".
  std::string Text() const override;
  // The field's path: keys joined by ".", list positions as "[i]".
  const std::string& Path() const { return path_; }
  // The kind found ("number", "number 300" when out of range, "string", ...).
  const std::string& Got() const { return got_; }
  // The type the field needs ("string", "int8", "object", ...).
  const std::string& Want() const { return want_; }

 private:
  std::string path_, got_, want_;
};

// A value JSON cannot carry: a NaN or an infinity.
class UnsupportedValueError final : public ErrorImpl {
 public:
  explicit UnsupportedValueError(double value) : value_(value) {}
  // "tools json: unsupported value: NaN" (or +Inf, -Inf).
  std::string Text() const override;
  double Value() const { return value_; }

 private:
  double value_;
};

// Text that is not one well-formed JSON value.
class SyntaxError final : public ErrorImpl {
 public:
  explicit SyntaxError(std::string message) : message_(std::move(message)) {}
  // "tools json: <the parser's message>".
  std::string Text() const override;

 private:
  std::string message_;
};

// Where the reader is: the path used in TypeError texts.
class ReadState {
 public:
  const std::string& Path() const { return path_; }
  // A TypeError for the current path.
  Error Mismatch(const Any& got, std::string_view want) const;
  Error Mismatch(std::string got, std::string_view want) const;

  // Descends into a member or list element for the scope's lifetime.
  class Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { state_.path_.resize(size_); }

   private:
    friend class ReadState;
    Scope(ReadState& state, std::size_t size) : state_(state), size_(size) {}
    ReadState& state_;
    std::size_t size_;
  };
  Scope Member(std::string_view key);
  Scope Index(std::size_t i);

 private:
  std::string path_;
};

// Extension point for types with a JSON form of their own. A specialisation has
//   static Status Append(std::string& out, const T& v);  (and/or T& v)
//   static Status Read(const Any& in, T& v, ReadState& state);  (null included)
template <class T>
struct Codec;

// ---- Building blocks ------------------------------------------------------------

// Appends s as a quoted JSON string. Escapes: \" \\ \n \r \t \b \f, other control
// bytes as \u00XX, <, > and & as \u003c \u003e \u0026, U+2028 and U+2029 as
// \u2028 \u2029, and every byte that is not part of valid UTF-8 as \ufffd.
void AppendString(std::string& out, std::string_view s);
// The number of bytes AppendString appends for s (at most 2 + 6 * s.size()).
std::size_t StringSize(std::string_view s);
// WriteString (what AppendString appends, written into room made for it) is
// in string_writer.hpp.
void AppendInt(std::string& out, std::int64_t v);
void AppendUint(std::string& out, std::uint64_t v);
// Shortest round-trip number; fails with UnsupportedValueError on NaN/infinity.
Status AppendDouble(std::string& out, double v);
// Any value, objects with sorted keys; fails with UnsupportedValueError on a NaN
// or infinity anywhere inside.
Status AppendAny(std::string& out, const Any& v);

// Copies in to out, numbers turned into doubles. Never fails.
void ReadAny(const Any& in, Any& out);
Status ReadString(const Any& in, std::string& out, ReadState& state);
Status ReadBool(const Any& in, bool& out, ReadState& state);
// An integral number within [min, max]; want names the type in errors.
Status ReadSigned(const Any& in, std::int64_t min, std::int64_t max, std::string_view want,
                  std::int64_t& out, ReadState& state);
Status ReadUnsigned(const Any& in, std::uint64_t max, std::string_view want, std::uint64_t& out,
                    ReadState& state);
Status ReadDouble(const Any& in, double& out, ReadState& state);

// True when a equals b apart from ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Parses one JSON value (surrounding whitespace allowed, nothing else) into
// storage (the default resource when empty). Invalid UTF-8 inside strings is
// kept; nesting deeper than 1000 fails.
Result<Any> Parse(std::string_view text, boost::json::storage_ptr storage = {});
// Parses the first JSON value of text (leading whitespace allowed) as a stream
// decoder reads one value: what follows the value is not read. Same options.
Result<Any> ParseFirst(std::string_view text, boost::json::storage_ptr storage = {});

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsStringMap = false;
template <class V, class C, class A>
inline constexpr bool kIsStringMap<std::map<std::string, V, C, A>> = true;

template <class T>
concept Record = requires {
  T::kFields;
};

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <Record T>
inline constexpr auto kKeys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    T::kFields);

template <class T>
std::string_view IntegerName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "int8";
      case 2:
        return "int16";
      case 4:
        return "int32";
      default:
        return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "uint8";
      case 2:
        return "uint16";
      case 4:
        return "uint32";
      default:
        return "uint64";
    }
  }
}

inline void AppendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":", 2);
}

}  // namespace detail

// ---- Writer ---------------------------------------------------------------------

// Appends the JSON form of v (V may be const). On failure out may hold a partial
// text; Append restores it.
template <class V>
Status AppendValue(std::string& out, V& v) {
  using T = std::remove_const_t<V>;
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (std::is_signed_v<U>)
      AppendInt(out, static_cast<std::int64_t>(v));
    else
      AppendUint(out, static_cast<std::uint64_t>(v));
    return {};
  } else if constexpr (detail::kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>)
      AppendInt(out, v);
    else
      AppendUint(out, v);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    return AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    AppendString(out, v);
    return {};
  } else if constexpr (std::is_same_v<T, Any>) {
    return AppendAny(out, v);
  } else if constexpr (detail::kIsOptional<T>) {
    if (!v) {
      out.append("null");
      return {};
    }
    return AppendValue(out, *v);
  } else if constexpr (detail::kIsVector<T>) {
    out.push_back('[');
    bool first = true;
    for (auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (auto st = AppendValue(out, e); !st) return st;
    }
    out.push_back(']');
    return {};
  } else if constexpr (detail::kIsStringMap<T>) {
    // A std::map of std::string keys iterates in ascending byte order already.
    out.push_back('{');
    bool first = true;
    for (auto& [key, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      AppendString(out, key);
      out.push_back(':');
      if (auto st = AppendValue(out, e); !st) return st;
    }
    out.push_back('}');
    return {};
  } else if constexpr (detail::Record<T>) {
    out.push_back('{');
    Status st;
    bool first = true;
    auto member = [&](const auto& f) {
      if (!first) out.push_back(',');
      first = false;
      detail::AppendKey(out, f.key);
      st = AppendValue(out, v.*(f.member));
      return st.has_value();
    };
    std::apply([&](const auto&... f) { (member(f) && ...); }, T::kFields);
    if (!st) return st;
    out.push_back('}');
    return {};
  } else {
    return Codec<T>::Append(out, v);
  }
}

// Appends the compact JSON form of v to out; on failure out is left as it was.
template <class V>
Status Append(std::string& out, V& v) {
  const std::size_t mark = out.size();
  auto st = AppendValue(out, v);
  if (!st) out.resize(mark);
  return st;
}

// The compact JSON form of v.
template <class V>
Result<std::string> Marshal(V& v) {
  std::string out;
  if (auto st = AppendValue(out, v); !st) return Fail(st.error());
  return out;
}

// ---- Reader ---------------------------------------------------------------------

template <class T>
Status ReadValue(const Any& in, T& v, ReadState& state);

namespace detail {

template <Record T, std::size_t... I>
Status ReadField(std::size_t index, const Any& in, T& v, ReadState& state,
                 std::index_sequence<I...>) {
  Status st;
  ((index == I ? void(st = ReadValue(in, v.*(std::get<I>(T::kFields).member), state)) : void()),
   ...);
  return st;
}

template <Record T>
Status ReadRecord(const Any& in, T& v, ReadState& state) {
  const auto* obj = in.if_object();
  if (!obj) return Fail(state.Mismatch(in, "object"));
  constexpr auto& keys = kKeys<T>;
  for (const auto& member : *obj) {
    const std::string_view key = member.key();
    std::size_t index = keys.size();
    for (std::size_t i = 0; i < keys.size() && index == keys.size(); ++i)
      if (keys[i] == key) index = i;
    for (std::size_t i = 0; i < keys.size() && index == keys.size(); ++i)
      if (EqualFold(keys[i], key)) index = i;
    if (index == keys.size()) continue;
    auto scope = state.Member(keys[index]);
    if (auto st = ReadField(index, member.value(), v, state,
                            std::make_index_sequence<std::tuple_size_v<decltype(T::kFields)>>{});
        !st)
      return st;
  }
  return {};
}

}  // namespace detail

// Reads in into v, tracking the path in state.
template <class T>
Status ReadValue(const Any& in, T& v, ReadState& state) {
  constexpr bool kEmptiedByNull = detail::kIsOptional<T> || detail::kIsVector<T> ||
                                  detail::kIsStringMap<T> || std::is_same_v<T, Any>;
  if constexpr (kEmptiedByNull) {
    if (in.is_null()) {
      v = T{};
      return {};
    }
  }
  if constexpr (std::is_same_v<T, bool>) {
    if (in.is_null()) return {};
    return ReadBool(in, v, state);
  } else if constexpr (std::is_enum_v<T> || detail::kIsInteger<T>) {
    if (in.is_null()) return {};
    using U =
        typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>, std::type_identity<T>>::type;
    if constexpr (std::is_signed_v<U>) {
      std::int64_t n = 0;
      auto st = ReadSigned(in, std::numeric_limits<U>::min(), std::numeric_limits<U>::max(),
                           detail::IntegerName<U>(), n, state);
      if (st) v = static_cast<T>(n);
      return st;
    } else {
      std::uint64_t n = 0;
      auto st = ReadUnsigned(in, std::numeric_limits<U>::max(), detail::IntegerName<U>(), n, state);
      if (st) v = static_cast<T>(n);
      return st;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (in.is_null()) return {};
    double d = 0;
    auto st = ReadDouble(in, d, state);
    if (st) v = static_cast<T>(d);
    return st;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (in.is_null()) return {};
    return ReadString(in, v, state);
  } else if constexpr (std::is_same_v<T, Any>) {
    ReadAny(in, v);
    return {};
  } else if constexpr (detail::kIsOptional<T>) {
    typename T::value_type inner{};
    if (auto st = ReadValue(in, inner, state); !st) return st;
    v = std::move(inner);
    return {};
  } else if constexpr (detail::kIsVector<T>) {
    const auto* arr = in.if_array();
    if (!arr) return Fail(state.Mismatch(in, "array"));
    T out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
      auto scope = state.Index(i);
      auto& e = out.emplace_back();
      if (auto st = ReadValue((*arr)[i], e, state); !st) return st;
    }
    v = std::move(out);
    return {};
  } else if constexpr (detail::kIsStringMap<T>) {
    const auto* obj = in.if_object();
    if (!obj) return Fail(state.Mismatch(in, "object"));
    T out;
    for (const auto& member : *obj) {
      auto scope = state.Member(member.key());
      auto& e = out[std::string(member.key())];
      if (auto st = ReadValue(member.value(), e, state); !st) return st;
    }
    v = std::move(out);
    return {};
  } else if constexpr (detail::Record<T>) {
    if (in.is_null()) return {};
    return detail::ReadRecord(in, v, state);
  } else {
    return Codec<T>::Read(in, v, state);
  }
}

// Reads a parsed value into v (fields missing from in keep their values).
template <class T>
Status Read(const Any& in, T& v) {
  ReadState state;
  return ReadValue(in, v, state);
}

// Parses text and reads it into a fresh T. Fails with SyntaxError or TypeError.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  // The parsed tree lives only while it is read: every read copies out of it.
  boost::json::monotonic_resource arena;
  auto parsed = Parse(text, &arena);
  if (!parsed) return Fail(parsed.error());
  T v{};
  if (auto st = Read(*parsed, v); !st) return Fail(st.error());
  return v;
}

}  // namespace tools::json
