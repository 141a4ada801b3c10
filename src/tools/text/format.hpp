#pragma once
// Printf-style formatting with the verbs the system's messages use:
//   %v  default text (an error as its message, a duration as 1.5s, a bool as true)
//   %+v an error with every wrapping message on its own line, innermost first
//   %s  text, %d integers, %q a double-quoted, escaped string, %t bools, %x hex,
//   %%  a percent sign.
// A verb without an argument prints "%!v(MISSING)"; surplus arguments are ignored.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tools/errors/error.hpp"

namespace tools {

using Nanos = std::chrono::nanoseconds;

class FmtArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Error, Nanos>;

  FmtArg(std::string_view s) : v_(s) {}
  FmtArg(const std::string& s) : v_(std::string_view(s)) {}
  FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(double d) : v_(d) {}
  FmtArg(float d) : v_(static_cast<double>(d)) {}
  FmtArg(const Error& e) : v_(e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Nanos>(d)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  FmtArg(I i) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<std::int64_t>(i);
    else
      v_ = static_cast<std::uint64_t>(i);
  }

  const Value& Get() const { return v_; }

 private:
  Value v_;
};

std::string VFormat(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VFormat(format, {FmtArg(args)...});
}

// Arguments joined as a line print does: always one space between operands.
std::string VJoinln(std::initializer_list<FmtArg> args);
// Arguments joined as a plain print does: a space only between two non-strings.
std::string VJoin(std::initializer_list<FmtArg> args);

// The default text of one value (%v).
std::string ToText(const FmtArg& arg);

// Double-quoted with backslash escapes (\n, \t, \", \\, \x00, \u00a0 ...);
// printable UTF-8 is kept as is, invalid bytes become \x escapes.
std::string Quote(std::string_view s);

// Short duration text: 0s, 850ns, 12.5µs, 3.2ms, 1.05s, 2m3.5s, 1h0m0s.
std::string DurationText(Nanos d);

}  // namespace tools
