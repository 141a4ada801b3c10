#pragma once
// A dependency container with lazy, shared construction: a provider is
// registered per type and called at most once, when a value of its type is
// first requested (directly or as a dependency of another provider); the value
// is then shared. Thread-safe.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <typeindex>

#include "tools/errors/error.hpp"

namespace tools::di {

class Container {
 public:
  template <class T>
  using Provider = std::function<Result<std::shared_ptr<T>>(Container&)>;

  // Fails for a second provider of the same type.
  template <class T>
  Error Provide(Provider<T> provider) {
    std::lock_guard lk(mu_);
    const std::type_index key(typeid(T));
    if (providers_.contains(key)) return Error::New(std::string("di: provider already registered for ") + typeid(T).name());
    providers_.emplace(key, [provider = std::move(provider)](Container& c) -> Result<std::any> {
      auto v = provider(c);
      if (!v) return Fail(v.error());
      if (!*v) return Fail(Error::New("is nil!"));
      return std::any(std::move(*v));
    });
    return {};
  }

  // The shared value of T, built now when it is first asked for.
  template <class T>
  Result<std::shared_ptr<T>> Invoke() {
    std::lock_guard lk(mu_);
    const std::type_index key(typeid(T));
    if (auto it = values_.find(key); it != values_.end()) return std::any_cast<std::shared_ptr<T>>(it->second);
    auto p = providers_.find(key);
    if (p == providers_.end()) return Fail(Error::New(std::string("di: no provider for ") + typeid(T).name()));
    auto v = p->second(*this);
    if (!v) return Fail(v.error());
    values_.emplace(key, *v);
    return std::any_cast<std::shared_ptr<T>>(*v);
  }

 private:
  std::recursive_mutex mu_;  // providers ask for their dependencies while building
  std::map<std::type_index, std::function<Result<std::any>(Container&)>> providers_;
  std::map<std::type_index, std::any> values_;
};

// The value of T, or an exception (std::runtime_error with the error's text)
// when it cannot be built: in the main thread that stops start-up, in a task the
// task group catches it.
template <class T>
std::shared_ptr<T> GetFromDI(Container& c) {
  auto v = c.Invoke<T>();
  if (!v) throw std::runtime_error(v.error().What());
  return *v;
}

}  // namespace tools::di
