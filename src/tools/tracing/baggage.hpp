#pragma once
// W3C Baggage: application key-value members carried beside the trace context
// in the "baggage" header and kept in a Context.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"

namespace tools::trace {

struct BaggageProperty {
  std::string key;
  std::optional<std::string> value;  // decoded; absent for a key-only property
  friend bool operator==(const BaggageProperty&, const BaggageProperty&) = default;
};

struct BaggageMember {
  std::string key;
  std::string value;  // decoded
  std::vector<BaggageProperty> properties;
  friend bool operator==(const BaggageMember&, const BaggageMember&) = default;
};

// An ordered list of members with unique keys. A value type.
class Baggage {
 public:
  // Header limits beyond which a baggage value is refused as a whole.
  static constexpr std::size_t kMaxMembers = 180;
  static constexpr std::size_t kMaxBytes = 8192;
  static constexpr std::size_t kMaxBytesPerMember = 4096;

  // Parses a "baggage" header value: "key=value;prop;prop=v, key2=value2".
  // Whitespace around keys, values, members and properties is dropped; values
  // are percent-decoded; a repeated key keeps its first place and its last value.
  // Any malformed member, or a value over the limits, fails the whole header.
  static Result<Baggage> Parse(std::string_view header);

  const std::vector<BaggageMember>& Members() const { return members_; }
  // The member with this key, or null.
  const BaggageMember* Member(std::string_view key) const;
  bool Empty() const { return members_.empty(); }
  // Adds or replaces a member; an invalid key or property key is an error.
  Error SetMember(BaggageMember member);

  // The header form; values are percent-encoded where the header grammar needs it.
  std::string String() const;

 private:
  std::vector<BaggageMember> members_;
};

// The baggage of ctx (empty when none was put there).
Baggage BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, Baggage baggage);

}  // namespace tools::trace
