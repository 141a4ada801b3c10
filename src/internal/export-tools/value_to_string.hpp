#pragma once
// The text of one exported value.

#include <string>

#include "tools/json/codec.hpp"

namespace internal::export_tools {

// The value's text in an exported document:
//   number (double)  plain decimal, no exponent, fewest digits that read back to the
//                    same double: "1", "2.5", "-0", "1000000000000000000000",
//                    "0.00000015"; with decimal_comma the first "." becomes ",".
//                    NaN and infinities (never read from JSON) give "NaN", "+Inf", "-Inf".
//   integer          decimal digits
//   string           unchanged
//   bool             "true", "false"
//   null             "<nil>"
//   list, object     a debug text: "[1 a <nil>]", "map[a:1 b:[2.5 x]]" (keys in
//                    byte order, nested numbers in the short %v form such as 1e+21)
// Thread-safe.
std::string ValueToString(const ::tools::json::Any& value, bool decimal_comma);

// The text of a number as ValueToString gives it (decimal_comma false), appended
// to out without allocating beyond out's own growth.
void AppendNumberText(std::string& out, double d);

// The same text at p, which has room for kMaxNumberText bytes; returns its end.
inline constexpr std::size_t kMaxNumberText = 400;
char* WriteNumberText(char* p, double d);

// ValueToString appended to out.
void AppendValueString(std::string& out, const ::tools::json::Any& value, bool decimal_comma);

}  // namespace internal::export_tools
