/*
 * Implements the error payloads behind the Error handle and the functions that walk them. Each
 * payload lists the errors it wraps through Unwrap, which makes a chain or, after Join, a tree;
 * Is, Cause and Detailed work on that list alone and so handle typed payloads too.
 */
#include "tools/errors/error.hpp"

namespace tools {

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }

namespace {

class LeafError final : public ErrorImpl {
 public:
  explicit LeafError(std::string m) : msg_(std::move(m)) {}
  std::string Text() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(Error inner, std::string m) : inner_(std::move(inner)), msg_(std::move(m)) {}
  std::string Text() const override { return msg_ + ": " + inner_.What(); }
  std::vector<Error> Unwrap() const override { return {inner_}; }
  std::string OwnMessage() const override { return msg_; }

 private:
  Error inner_;
  std::string msg_;
};

class JoinError final : public ErrorImpl {
 public:
  JoinError(Error a, Error b) : a_(std::move(a)), b_(std::move(b)) {}
  std::string Text() const override { return a_.What() + "; " + b_.What(); }
  std::vector<Error> Unwrap() const override { return {a_, b_}; }

 private:
  Error a_, b_;
};

}  // namespace

Error Error::New(std::string message) { return Make<LeafError>(std::move(message)); }

// Follows single causes down and adds each level's own message on the way back. A leaf or a joined
// error ends the descent and prints its full text on one line.
std::string Error::Detailed() const {
  if (!impl_) return {};
  auto causes = impl_->Unwrap();
  if (causes.size() != 1) return impl_->Text();
  return causes.front().Detailed() + "\n" + impl_->OwnMessage();
}

Error Wrap(const Error& inner, std::string message) {
  if (!inner) return {};
  return Error::Make<WrapError>(inner, std::move(message));
}

Error Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Make<JoinError>(a, b);
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other; an empty one matches nothing else.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const auto& e : err.Unwrap())
    if (Is(e, target)) return true;
  return false;
}

// Stops at the first error without exactly one cause, so a joined error is returned whole and an
// empty error comes back empty.
Error Cause(const Error& err) {
  Error cur = err;
  for (;;) {
    auto next = cur.Unwrap();
    if (next.size() != 1) return cur;
    cur = next.front();
  }
}

}  // namespace tools
