/*
 * Gives the program one name for a value-or-error type, taken from the standard library or built
 * here on std::variant. A function returns either a plain value or an Unexpected, and both convert
 * to Expected without a cast where the types allow it. The caller tests has_value before reading
 * the value or the error. The void form stores only an optional error.
 */
#pragma once
// tools::Expected: std::expected where the standard library offers it, and a
// small stand-in with the same interface where it does not (clang before 19
// with libstdc++ hides std::expected, whose special members need a language
// feature those compilers lack). Only the parts this program uses are there:
// construction from a value or an Unexpected, has_value, operator bool, *, ->,
// value, value_or and error.

#include <expected>
#include <version>

#if defined(__cpp_lib_expected)

namespace tools {
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
}  // namespace tools

#else

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace tools {

template <class E>
class Unexpected {
 public:
  template <class G = E>
  requires std::is_constructible_v<E, G&&>
  explicit Unexpected(G&& e) : error_(std::forward<G>(e)) {}
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

namespace expected_detail {
// Lets the value constructor of Expected recognise an Unexpected and leave it to the error
// constructors.
template <class U>
inline constexpr bool kIsUnexpected = false;
template <class E>
inline constexpr bool kIsUnexpected<Unexpected<E>> = true;

[[noreturn]] inline void ThrowNoValue() { throw std::logic_error("bad expected access"); }
}  // namespace expected_detail

template <class T, class E>
class Expected {
 public:
  using value_type = T;
  using error_type = E;

  // A default-made Expected is a success holding a value-initialised T, such as 0 for int, not an
  // error.
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The exclusions stop this template from taking arguments meant for other constructors. With T =
  // std::any, which accepts nearly anything, an Unexpected would otherwise be stored as a
  // successful value.
  template <class U = T>
  requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t> &&
           !expected_detail::kIsUnexpected<std::remove_cvref_t<U>>)
  explicit(!std::is_convertible_v<U&&, T>) Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  // Left implicit so that a function can return an Unexpected directly.
  template <class G>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Precondition: has_value(). get_if gives null when the error is held, and the null is not
  // checked here; value() is the form that checks.
  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }

  T& value() & {
    if (!has_value()) expected_detail::ThrowNoValue();
    return **this;
  }
  const T& value() const& {
    if (!has_value()) expected_detail::ThrowNoValue();
    return **this;
  }
  T&& value() && {
    if (!has_value()) expected_detail::ThrowNoValue();
    return std::move(**this);
  }
  // The fallback is an ordinary argument, so the caller evaluates it even when a value is present.
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

  // Precondition: no value is held.
  E& error() & { return *std::get_if<1>(&v_); }
  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  // Index 0 is the value and 1 the error. Access goes by index rather than by type, so T and E may
  // be the same type.
  std::variant<T, E> v_;
};

// With no value to store, an empty error_ means success, and so a default-made object is a
// success.
template <class E>
class Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class G>
  Expected(const Unexpected<G>& u) : error_(u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u) : error_(std::move(u).error()) {}

  bool has_value() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  // Does nothing, but lets generic code dereference a result whatever its T is.
  void operator*() const noexcept {}
  void value() const {
    if (!has_value()) expected_detail::ThrowNoValue();
  }

  // Precondition: has_value() is false, since error_ is empty on success.
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace tools

#endif
