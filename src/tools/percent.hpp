#pragma once
// Percent-decoding of URL text.

#include <string>
#include <string_view>

namespace tools {

// Decodes every well-formed "%XX"; a "%" not followed by two hex digits is kept
// as it stands (never fails).
std::string LenientPercentDecode(std::string_view s);

}  // namespace tools
