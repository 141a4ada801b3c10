#pragma once
// Configuration loading shared by the platform's services.
//
// A service's configuration record embeds ConfigEmbedding and describes its
// fields once, as a table of ConfigField bindings (key path, type, accessors).
// Init fills the record from three layers, highest first:
//   1. environment variables: PREFIX_GROUP_KEY (prefix and key path upper-cased,
//      dots replaced by underscores); a variable that is set but empty counts;
//   2. a configuration file, JSON or YAML by the path's extension;
//   3. the values the record holds when Init is called (its built-in defaults).
// Keys are matched without regard to case in every layer. Marshal prints the
// effective record as JSON, YAML or environment assignments.
//
// Conversion of a layer's value to a field's type:
//   integers  text: optional sign and digits, decimal or with a "0x", "0o"/leading
//             "0" or "0b" prefix, "" is 0; a number is truncated towards zero; a
//             boolean is 1 or 0; a value outside the field's range is an error.
//   booleans  text: "1" "t" "T" "TRUE" "true" "True" / "0" "f" "F" "FALSE"
//             "false" "False", "" is false; a number is true when not zero.
//   text      as it is; a number in its shortest plain decimal form ("5672");
//             a boolean as "1" or "0".

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tools/errors/error.hpp"
#include "tools/logging/logger.hpp"

namespace tools {

// A field value in the alternative that matches the field's kind: signed
// integers as int64, unsigned as uint64, booleans as bool, text as string.
using ConfigScalar = std::variant<std::int64_t, std::uint64_t, bool, std::string>;

// One field of a configuration record bound to its storage. The binding refers
// into the record: it must not outlive it.
class ConfigField {
 public:
  enum class Kind { kSigned, kUnsigned, kBool, kText };

  // Binds `field` under `path`: "group.key" for a field of a group, or a single
  // name for a top-level field. Supported field types: bool, std::string, integer
  // types, std::chrono::duration with an integer count (configured as that
  // count) and std::atomic of an integer type (read and written atomically).
  template <class T>
  static ConfigField Of(std::string path, T& field);

  // Marks the field as secret: Marshal prints a mask instead of its value.
  ConfigField Secret() && {
    secret_ = true;
    return std::move(*this);
  }

  const std::string& Path() const { return path_; }
  Kind FieldKind() const { return kind_; }
  // Width in bits of an integer field (sign bit included); 0 otherwise.
  int Bits() const { return bits_; }
  bool IsSecret() const { return secret_; }

  ConfigScalar Get() const { return get_(); }
  // `value` must hold the alternative of the field's kind and fit its width;
  // anything else is a programming error (std::bad_variant_access).
  void Set(const ConfigScalar& value) const { set_(value); }

 private:
  template <class T>
  struct IsDuration : std::false_type {};
  template <class R, class P>
  struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
  template <class T>
  struct IsAtomic : std::false_type {};
  template <class T>
  struct IsAtomic<std::atomic<T>> : std::true_type {};

  template <class I>
  void SetIntegerKind() {
    static_assert(std::is_integral_v<I> && !std::is_same_v<I, bool>);
    kind_ = std::is_signed_v<I> ? Kind::kSigned : Kind::kUnsigned;
    bits_ = std::numeric_limits<I>::digits + (std::is_signed_v<I> ? 1 : 0);
  }
  template <class I>
  static ConfigScalar FromInteger(I v) {
    if constexpr (std::is_signed_v<I>)
      return static_cast<std::int64_t>(v);
    else
      return static_cast<std::uint64_t>(v);
  }
  template <class I>
  static I ToInteger(const ConfigScalar& v) {
    if constexpr (std::is_signed_v<I>)
      return static_cast<I>(std::get<std::int64_t>(v));
    else
      return static_cast<I>(std::get<std::uint64_t>(v));
  }

  std::string path_;
  Kind kind_ = Kind::kText;
  int bits_ = 0;
  bool secret_ = false;
  std::function<ConfigScalar()> get_;
  std::function<void(const ConfigScalar&)> set_;
};

// The record as nested maps, as Marshal prints it (defined with the loader).
struct ConfigTree;

// Implemented by a configuration record: its field table.
class ConfigRecord {
 public:
  virtual ~ConfigRecord() = default;
  // Every field, bound to this record. Key paths are unique regardless of case.
  virtual std::vector<ConfigField> ConfigFields() = 0;
};

// The loader a configuration record embeds. Init is not thread-safe and runs
// once at start-up before other threads read the record; Marshal only reads the
// record and may run concurrently with other readers.
class ConfigEmbedding {
 public:
  // Printed by Marshal in place of a secret field's value.
  static constexpr std::string_view kSecretMask = "******";

  ConfigEmbedding() = default;
  ConfigEmbedding(const ConfigEmbedding&) = delete;
  ConfigEmbedding& operator=(const ConfigEmbedding&) = delete;

  // Fills `record` from the environment (variables named with `envPrefix`), the
  // file at `path` and the values already in the record, and remembers both for
  // Marshal. A file that cannot be read or parsed (missing, unreadable, bad
  // syntax, no or unsupported extension) is logged at error level as
  // "tools ConfigEmbedding Init MergeInConfig failed: <reason>" and loading goes
  // on without it; "Using config file: <path>" is logged at info level at the
  // end. A value that cannot be converted to its field's type makes Init return
  // "tools ConfigEmbedding Init Unmarshal failed: <reasons>"; fields that did
  // convert are set even then.
  Error Init(std::string path, ConfigRecord& record, std::string envPrefix,
              ContextLogger& logger = DefaultLogger());

  // The record as it is now. Format "env": one "PREFIX_KEY=value\n" line per
  // field (top-level fields first). "yaml": a block mapping, keys sorted, two
  // spaces of indentation, ending in a line break. Anything else: JSON, keys
  // sorted by byte value, four spaces of indentation, no final line break. The
  // loader itself appears as the empty map "ConfigEmbedding" in YAML and JSON.
  // Before Init the result is "error while decode config struct".
  std::string Marshal(std::string_view format) const;

 private:
  std::string marshalEnv(const ConfigTree& tree) const;

  ConfigRecord* value_ = nullptr;
  std::string envPrefix_;
};

template <class T>
ConfigField ConfigField::Of(std::string path, T& field) {
  ConfigField f;
  f.path_ = std::move(path);
  if constexpr (std::is_same_v<T, bool>) {
    f.kind_ = Kind::kBool;
    f.get_ = [&field] { return ConfigScalar(field); };
    f.set_ = [&field](const ConfigScalar& v) { field = std::get<bool>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    f.kind_ = Kind::kText;
    f.get_ = [&field] { return ConfigScalar(field); };
    f.set_ = [&field](const ConfigScalar& v) { field = std::get<std::string>(v); };
  } else if constexpr (std::is_integral_v<T>) {
    f.SetIntegerKind<T>();
    f.get_ = [&field] { return FromInteger(field); };
    f.set_ = [&field](const ConfigScalar& v) { field = ToInteger<T>(v); };
  } else if constexpr (IsDuration<T>::value) {
    using Rep = typename T::rep;
    f.SetIntegerKind<Rep>();
    f.get_ = [&field] { return FromInteger(field.count()); };
    f.set_ = [&field](const ConfigScalar& v) { field = T(ToInteger<Rep>(v)); };
  } else if constexpr (IsAtomic<T>::value) {
    using I = typename T::value_type;
    f.SetIntegerKind<I>();
    f.get_ = [&field] { return FromInteger(field.load()); };
    f.set_ = [&field](const ConfigScalar& v) { field.store(ToInteger<I>(v)); };
  } else {
    static_assert(!sizeof(T), "unsupported configuration field type");
  }
  return f;
}

}  // namespace tools
