#pragma once
// The REST service: binds request bodies and path parameters into records,
// sanitises and validates them, and turns any error that reaches the HTTP layer
// into the one JSON error body. Built once, then used from every request thread.

#include <map>
#include <regex>
#include <string>
#include <type_traits>

#include "internal/helpers/rest-service/binding.hpp"
#include "tools/json/codec.hpp"
#include "tools/logging/logger.hpp"
#include "tools/server-errors/service_error.hpp"
#include "tools/web/router.hpp"

namespace internal::rest_service {

using ::tools::Error;

// Largest JSON request body Bind accepts; a larger one is answered 413 before
// it is parsed (before it is read, when its length is announced).
inline constexpr std::size_t kMaxJsonBody = 4u << 20;

class Service {
 public:
  // logger receives "rest-service ResponseError: %v" at error level; must outlive the service.
  explicit Service(::tools::ContextLogger& logger);

  // Reads the body's first JSON value into target (what follows it is
  // ignored), then Sanitize and Validate. Errors are wrapped with
  // "rest_service service Bind <step> failed"; a body over kMaxJsonBody fails
  // with a "request entity too large" ServiceError (413).
  template <class T>
  Error Bind(::tools::web::Ctx& c, T& target) const {
    if (Error err = DecodeBody(c, [&](const ::tools::json::Any& v) { return ::tools::json::Read(v, target); }))
      return ::tools::Wrap(err, "rest_service service Bind ShouldBindWith failed");
    if (Error err = Sanitize(c.Context(), target)) return ::tools::Wrap(err, "rest_service service Bind Sanitize failed");
    if (Error err = Validate(c.Context(), target)) return ::tools::Wrap(err, "rest_service service Bind Validate failed");
    return {};
  }

  // Fills target from the route's path parameters (each field by its uri name).
  template <class T>
  Error BindUri(::tools::web::Ctx& c, T& target) const {
    FillFromUri(c, target);
    if (Error err = Sanitize(c.Context(), target))
      return ::tools::Wrap(err, "rest_service service BindUri Sanitize failed");
    if (Error err = Validate(c.Context(), target))
      return ::tools::Wrap(err, "rest_service service BindUri Validate failed");
    return {};
  }

  // No record of this program carries text modifiers, so there is nothing to change.
  template <class T>
  Error Sanitize(const ::tools::Context&, T&) const {
    return {};
  }

  // A "validation error" ServiceError with the failed rules by field path; no
  // error for records without rules.
  template <class T>
  Error Validate(const ::tools::Context&, const T& target) const {
    std::map<std::string, ::tools::server_errors::ValidationErrorField> failed;
    Collect(target, "", failed);
    if (failed.empty()) return {};
    return ValidationFailed(std::move(failed));
  }

  // Logs the error and answers it: with the ServiceError found in its chain, or
  // with the fixed 500 body. Stops the handler chain.
  void ResponseError(::tools::web::Ctx& c, const Error& err) const;

  // Whether value meets one rule ("required", "gt=0", ...); unknown rules are
  // programming errors.
  bool CheckString(std::string_view rule, std::string_view param, const std::string& value) const;
  bool CheckNumber(std::string_view rule, std::string_view param, double value) const;

 private:
  Error DecodeBody(::tools::web::Ctx& c, const std::function<::tools::Status(const ::tools::json::Any&)>& read) const;
  Error ValidationFailed(std::map<std::string, ::tools::server_errors::ValidationErrorField> failed) const;

  template <class T>
  void FillFromUri(::tools::web::Ctx& c, T& target) const {
    if constexpr (HasBindings<T>) {
      std::apply([&](const auto&... b) { (FillOne(c, target, b), ...); }, T::kBindings);
    }
  }
  template <class T, class B>
  void FillOne(::tools::web::Ctx& c, T& target, const B& b) const {
    auto& field = target.*(b.member);
    using M = std::remove_cvref_t<decltype(field)>;
    if constexpr (HasBindings<M>) {
      FillFromUri(c, field);
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (!b.uri.empty()) field = std::string(c.Param(b.uri));
    }
  }

  template <class T>
  void Collect(const T& target, const std::string& prefix,
               std::map<std::string, ::tools::server_errors::ValidationErrorField>& failed) const {
    if constexpr (HasBindings<T>) {
      std::apply([&](const auto&... b) { (CollectOne(target, b, prefix, failed), ...); }, T::kBindings);
    }
  }
  template <class T, class B>
  void CollectOne(const T& target, const B& b, const std::string& prefix,
                  std::map<std::string, ::tools::server_errors::ValidationErrorField>& failed) const {
    const auto& field = target.*(b.member);
    using M = std::remove_cvref_t<decltype(field)>;
    const std::string path = prefix.empty() ? std::string(b.name) : prefix + "." + std::string(b.name);
    if constexpr (HasBindings<M>) {
      Collect(field, path, failed);
    } else {
      std::string_view rules = b.rules;
      while (!rules.empty()) {
        auto comma = rules.find(',');
        std::string_view rule = rules.substr(0, comma);
        rules = comma == std::string_view::npos ? std::string_view{} : rules.substr(comma + 1);
        std::string_view param;
        if (auto eq = rule.find('='); eq != std::string_view::npos) {
          param = rule.substr(eq + 1);
          rule = rule.substr(0, eq);
        }
        bool ok;
        if constexpr (std::is_same_v<M, std::string>) {
          ok = CheckString(rule, param, field);
        } else if constexpr (std::is_arithmetic_v<M>) {
          ok = CheckNumber(rule, param, static_cast<double>(field));
        } else {
          ok = rule != "username-custom" && rule != "password-custom";
        }
        if (!ok) {
          // The first failed rule of a field is the one reported.
          failed[path] = {path, std::string(rule), std::string(param)};
          break;
        }
      }
    }
  }

  ::tools::ContextLogger& logger_;
  const std::regex username_;
  const std::regex password_;
};

}  // namespace internal::rest_service
