#pragma once
// Shortest round-trip text of doubles, laid out the ways the wire formats need.
// The digits come from std::to_chars in scientific form (shortest that reads
// back to the same double); the layout is ours, because fixed-format to_chars
// prints the exact binary value above 2^53.

#include <string>

namespace tools {

// JSON numbers: plain decimal when 1e-6 <= |x| < 1e21 (and for 0), exponent form
// otherwise ("1e+21", "1e-7", "1.5e+300"). NaN and infinities must be handled by
// the caller.
void AppendJsonNumber(std::string& out, double v);
// Always plain decimal: "1000000000000000000000", "0.00000015", "-0".
void AppendPlainDecimal(std::string& out, double v);
// The %v form: shortest digits, exponent form when the exponent is < -4 or >= 6
// ("1e+06", "1e-05", "123456", "1.23456789e+08"); "NaN", "+Inf", "-Inf".
void AppendGeneral(std::string& out, double v);

}  // namespace tools
