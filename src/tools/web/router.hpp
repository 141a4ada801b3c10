#pragma once
// Routing and the middleware chain. A middleware is a handler that runs the rest
// of the chain inside itself with Ctx::Next() and can stop it with Abort().
// Route patterns: static segments, ":name" (one segment) and "*name" (the rest of
// the path, leading slash included). The router is built once, then only read:
// ServeHTTP is safe to call from many threads at once.

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/web/http.hpp"

namespace tools::web {

class Ctx;
using HandlerFunc = std::function<void(Ctx&)>;
using Params = std::vector<std::pair<std::string, std::string>>;

// The per-request handle given to every middleware and handler.
class Ctx {
 public:
  Ctx(Request& req, ResponseWriter& w, tools::Context ctx);

  Request& Req() { return req_; }
  ResponseWriter& Writer() { return *writer_; }
  // Puts a wrapping writer in place for the rest of the chain (and after it).
  void SetWriter(ResponseWriter* w) { writer_ = w; }

  // The request's context: cancelled when the client goes away, when the server
  // shuts down, or once the request has been answered. Middleware may replace it
  // with a derived one (for example carrying a span).
  const tools::Context& Context() const { return ctx_; }
  void SetContext(tools::Context ctx) { ctx_ = std::move(ctx); }

  std::string_view Param(std::string_view name) const;
  const Params& AllParams() const { return params_; }
  // The matched route pattern; empty when no route matched.
  const std::string& FullPath() const { return full_path_; }

  void Next();
  void Abort();
  bool IsAborted() const;
  // Chooses the status (see ResponseWriter::WriteHeader).
  void Status(int code) { writer_->WriteHeader(code); }
  void AbortWithStatus(int code);

  // Writes a whole answer. A failed write is attached to the request as an error
  // and stops the chain; the peer is gone and nothing more can be sent.
  void Data(int code, std::string_view content_type, std::string_view body);
  void JSON(int code, std::string_view json) { Data(code, "application/json; charset=utf-8", json); }
  void String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

  // Errors attached to the request (the framework's "private" errors).
  void AddError(tools::Error err, std::string meta = {});
  struct AttachedError {
    tools::Error err;
    std::string meta;
  };
  const std::vector<AttachedError>& Errors() const { return errors_; }
  // "Error #01: text\n" per error, with "     Meta: ...\n" where meta is set.
  std::string ErrorsText() const;

  std::map<std::string, std::any, std::less<>>& Keys() { return keys_; }

 private:
  friend class Router;
  Request& req_;
  ResponseWriter* writer_;
  tools::Context ctx_;
  Params params_;
  std::string full_path_;
  std::vector<HandlerFunc> handlers_;
  std::size_t index_ = static_cast<std::size_t>(-1);
  std::vector<AttachedError> errors_;
  std::map<std::string, std::any, std::less<>> keys_;
};

class Router;

class RouterGroup {
 public:
  RouterGroup(Router& router, std::string prefix) : router_(router), prefix_(std::move(prefix)) {}
  void Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers);
  void GET(std::string_view path, std::vector<HandlerFunc> h) { Handle("GET", path, std::move(h)); }
  void POST(std::string_view path, std::vector<HandlerFunc> h) { Handle("POST", path, std::move(h)); }
  RouterGroup Group(std::string_view prefix) { return RouterGroup(router_, prefix_ + std::string(prefix)); }

 private:
  Router& router_;
  std::string prefix_;
};

class Router {
 public:
  // Global middleware: runs for every route and for requests that match none.
  void Use(HandlerFunc middleware) { global_.push_back(std::move(middleware)); }
  void Handle(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> handlers);
  void GET(std::string_view p, std::vector<HandlerFunc> h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, std::vector<HandlerFunc> h) { Handle("POST", p, std::move(h)); }
  RouterGroup Group(std::string_view prefix) { return RouterGroup(*this, std::string(prefix)); }

  // Method and pattern of every route, in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
    return out;
  }

  // Serves one request: a trailing-slash redirect (301 for GET, 307 otherwise)
  // before any middleware; otherwise the global chain and the route's handlers;
  // for no route the global chain and then "404 page not found" as plain text
  // when nothing was written. Never answers 405.
  void ServeHTTP(Request& req, ResponseWriter& w, const tools::Context& ctx) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    std::vector<HandlerFunc> handlers;
  };
  const Route* Match(std::string_view method, std::string_view path, Params* params) const;

  std::vector<HandlerFunc> global_;
  std::vector<Route> routes_;
};

}  // namespace tools::web
