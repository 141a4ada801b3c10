#pragma once
// Timestamps of the platform's JSON answers: RFC 3339 text with optional
// fractional seconds and a zone offset, read and written by the JSON codec.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/json/codec.hpp"

namespace tools::remote {

// An instant with the zone offset it was written in. Default: the zero time
// 0001-01-01T00:00:00Z, which is also what a JSON null leaves in place.
struct Timestamp {
  static constexpr std::chrono::sys_seconds kZeroSeconds{
      std::chrono::sys_days{std::chrono::year{1} / 1 / 1}.time_since_epoch()};

  std::chrono::sys_seconds seconds = kZeroSeconds;  // UTC, whole seconds
  std::chrono::nanoseconds nanos{0};                // within the second, [0, 1s)
  std::chrono::minutes offset{0};                   // east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanos.count() == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// Parses "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.123+03:00" and the like
// (1 to 9 fraction digits, "T"/"Z" in either case).
Result<Timestamp> ParseRFC3339(std::string_view text);
// Writes the local time of the offset with the fraction's trailing zeros
// dropped and "Z" for a zero offset: "2006-01-02T15:04:05.12+03:00".
std::string FormatRFC3339(const Timestamp& t);

}  // namespace tools::remote

namespace tools::json {

// RFC 3339 text; null leaves the value as it is.
template <>
struct Codec<remote::Timestamp> {
  static Status Append(std::string& out, const remote::Timestamp& v);
  static Status Read(const Any& in, remote::Timestamp& v, ReadState& state);
};

}  // namespace tools::json
