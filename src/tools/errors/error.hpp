#pragma once
// Errors as values: a message, optional wrapped causes, identity for sentinels and
// typed lookup. An Error is a cheap, immutable, thread-safe handle; a
// default-constructed Error means "no error".

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/errors/expected.hpp"

namespace tools {

class Error;

// Base of every error payload. Derive from it for typed errors (found with As<T>).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The full text of this error, causes included ("message: inner text").
  virtual std::string Text() const = 0;
  // The errors this one wraps, outermost first; empty for a leaf.
  virtual std::vector<Error> Unwrap() const;
  // The message this level adds on its own (used by the detailed form).
  virtual std::string OwnMessage() const { return Text(); }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A leaf error with a fixed message. Two calls make two distinct identities.
  static Error New(std::string message);
  // An error of a typed payload T (derived from ErrorImpl).
  template <class T, class... A>
  static Error Make(A&&... args) {
    return Error(std::make_shared<const T>(std::forward<A>(args)...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // Text as printed by %v; "" for no error.
  std::string What() const { return impl_ ? impl_->Text() : std::string(); }
  // Text as printed by %+v: the innermost message first, then each wrapping
  // message on a line of its own.
  std::string Detailed() const;

  const ErrorImpl* Impl() const { return impl_.get(); }
  std::vector<Error> Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

  // Identity comparison (same payload object).
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// "message: inner text". Wrapping no error gives no error.
Error Wrap(const Error& inner, std::string message);
// Both errors in one: text "a; b"; Is/As find either. A missing side gives the other.
Error Join(const Error& a, const Error& b);

// True when target is err or any error wrapped by err, at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T in the chain (depth first, outermost first), or null.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.Impl())) return p;
  for (const auto& e : err.Unwrap())
    if (auto* p = As<T>(e)) return p;
  return nullptr;
}

// The first error in the chain whose payload is a T (the handle, unlike As).
template <class T>
Error FindAs(const Error& err) {
  if (!err) return {};
  if (dynamic_cast<const T*>(err.Impl())) return err;
  for (const auto& e : err.Unwrap())
    if (Error found = FindAs<T>(e)) return found;
  return {};
}

// The innermost error of a single-cause chain (the root cause).
Error Cause(const Error& err);

// A T, or the error that kept the function from giving one. Like Error, it
// must not be dropped: a caller uses it, or casts it to void with a comment.
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Base = Expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
// Success or an error, where an interface is generic over Result<T> (the JSON
// codecs, the formatters); elsewhere a function with nothing to give back
// returns Error.
using Status = Result<void>;

inline Unexpected<Error> Fail(Error e) { return Unexpected<Error>(std::move(e)); }

}  // namespace tools
