#pragma once
// The member table of a JSON record. A record lists its members once, in wire
// order, as a static constexpr tuple named kFields:
//
//   struct LabelLanguage {
//     std::string Region;
//     std::string Value;
//     static constexpr auto kFields = std::make_tuple(
//         tools::json::Field("region", &LabelLanguage::Region),
//         tools::json::Field("value", &LabelLanguage::Value));
//   };
//
// The codec (tools/json/codec.hpp) reads and writes every such record. This header
// is free of the JSON library so that record headers stay light.

#include <string_view>

namespace tools::json {

template <class C, class M>
struct Field {
  constexpr Field(std::string_view key, M C::*member) : key(key), member(member) {}

  // The member name on the wire: plain ASCII, written as it stands.
  std::string_view key;
  M C::*member;
};

}  // namespace tools::json
