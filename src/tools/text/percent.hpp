#pragma once
// Percent-decoding of URL text: the one decoder of the tree, strict and lenient.

#include <optional>
#include <string>
#include <string_view>

namespace tools {

// Decodes "%XX" escapes (either hex case). nullopt when a "%" is not followed
// by two hex digits. plus_is_space: "+" decodes to a blank, as in form-encoded
// query strings; otherwise it stays as it is.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

// Decodes every well-formed "%XX"; a "%" not followed by two hex digits is kept
// as it stands (never fails). "+" stays as it is.
std::string LenientPercentDecode(std::string_view s);

}  // namespace tools
