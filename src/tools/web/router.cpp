/*
 * Matches a request to a route and runs its handlers as one chain behind the global ones.
 * ServeHTTP asks Match for the best route, falls back to a redirect that adds or drops a trailing
 * slash, and otherwise runs the global handlers alone with a 404. Handlers share one Ctx per
 * request, whose index marks the position in the chain; Next advances it and Abort pushes it past
 * the end.
 */
#include "tools/web/router.hpp"

#include <cstdio>
#include <stdexcept>

namespace tools::web {

namespace {
// Far above any real chain length, yet low enough that the increments made while nested Next calls
// unwind cannot wrap it; the context therefore still counts as aborted afterwards.
constexpr std::size_t kAbortIndex = static_cast<std::size_t>(1) << 30;

// Drops one leading slash and keeps empty segments, so a trailing slash counts: "/a/b" gives "a",
// "b" and "/a/b/" gives "a", "b", "". Both "/" and an empty path give one empty segment. The views
// point into the path, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}
}  // namespace

Ctx::Ctx(Request& req, ResponseWriter& w, tools::Context ctx) : req_(req), writer_(&w), ctx_(std::move(ctx)) {}

std::string_view Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

// A handler that calls Next runs the rest of the chain inside its own call; the shared index is
// then past the end, so the outer loop stops and nothing runs twice. A handler that returns
// without calling Next does not stop the chain, as the loop goes on to the next one.
void Ctx::Next() {
  ++index_;
  while (index_ < handlers_.size()) {
    handlers_[index_](*this);
    ++index_;
  }
}

// Only later handlers are skipped: the current one runs on to its return, and so do the ones
// waiting in Next.
void Ctx::Abort() { index_ = kAbortIndex; }
bool Ctx::IsAborted() const { return index_ >= kAbortIndex; }

void Ctx::AbortWithStatus(int code) {
  Status(code);
  writer_->WriteHeaderNow();
  Abort();
}

void Ctx::Data(int code, std::string_view content_type, std::string_view body) {
  Status(code);
  writer_->Header().Set("Content-Type", std::string(content_type));
  auto n = writer_->Write(body);
  // A failed write is recorded for handlers that look at the errors after Next, and the rest of
  // the chain is skipped.
  if (!n) {
    AddError(n.error());
    Abort();
  }
}

void Ctx::AddError(tools::Error err, std::string meta) { errors_.push_back({std::move(err), std::move(meta)}); }

// Numbers the errors from 1 with at least two digits, one per line, as in "Error #01: ...", with a
// Meta line only where there is one.
std::string Ctx::ErrorsText() const {
  std::string out;
  for (size_t i = 0; i < errors_.size(); ++i) {
    char num[32];
    std::snprintf(num, sizeof num, "%02zu", i + 1);
    out += "Error #";
    out += num;
    out += ": ";
    out += errors_[i].err.What();
    out += "\n";
    if (!errors_[i].meta.empty()) {
      out += "     Meta: ";
      out += errors_[i].meta;
      out += "\n";
    }
  }
  return out;
}

void RouterGroup::Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> handlers) {
  // The two parts are joined as they are, with no slash put between them.
  router_.Handle(method, prefix_ + std::string(path), std::move(handlers));
}

void Router::Handle(std::string_view method, std::string_view pattern, std::vector<HandlerFunc> handlers) {
  if (pattern.empty() || pattern[0] != '/') throw std::invalid_argument("route pattern must begin with '/'");
  // Only identical text counts as a duplicate: "/u/:a" and "/u/:b" can both be registered, and
  // Match then prefers the earlier one.
  for (const auto& r : routes_)
    if (r.method == method && r.pattern == pattern)
      throw std::invalid_argument("route registered twice: " + std::string(pattern));
  Route r{std::string(method), std::string(pattern), {}, std::move(handlers)};
  for (auto s : SplitPath(pattern)) r.segments.emplace_back(s);
  routes_.push_back(std::move(r));
}

// Tries every route of the method and keeps the one with the most static segments. For "/u/me",
// the route "/u/:id" scores 1 and "/u/me" scores 2, so the latter wins in either order of
// registration. The result points into the route list, so it is invalid once another route is
// added.
const Router::Route* Router::Match(std::string_view method, std::string_view path, Params* params) const {
  auto parts = SplitPath(path);
  const Route* best = nullptr;
  int best_static = -1;
  Params best_params;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    Params p;
    int statics = 0;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size(); ++i) {
      const std::string& seg = r.segments[i];
      if (!seg.empty() && seg[0] == '*') {
        // Catch-all: the rest of the path with its leading slash.
        std::string rest;
        for (size_t k = i; k < parts.size(); ++k) {
          rest += '/';
          rest += parts[k];
        }
        if (i >= parts.size()) ok = false;
        p.emplace_back(seg.substr(1), rest);
        i = r.segments.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (!seg.empty() && seg[0] == ':') {
        // A parameter never matches an empty segment, so "/u/" does not reach "/u/:id".
        if (parts[i].empty()) {
          ok = false;
          break;
        }
        p.emplace_back(seg.substr(1), std::string(parts[i]));
      } else if (seg == parts[i]) {
        ++statics;
      } else {
        ok = false;
        break;
      }
    }
    const bool catch_all = !r.segments.empty() && !r.segments.back().empty() && r.segments.back()[0] == '*';
    // The loop stops at the end of the pattern, so a longer path has passed so far; the counts
    // must agree unless a catch-all took the rest.
    if (!ok || (!catch_all && parts.size() != r.segments.size())) continue;
    // Static segments win over parameters, as in a radix-tree router.
    if (statics > best_static) {
      best = &r;
      best_static = statics;
      best_params = std::move(p);
    }
  }
  if (best && params) *params = std::move(best_params);
  return best;
}

void Router::ServeHTTP(Request& req, ResponseWriter& w, const tools::Context& ctx) const {
  Ctx c(req, w, ctx);
  const Route* route = Match(req.method, req.path, &c.params_);
  // The root is left out, since dropping its slash would leave an empty path.
  if (!route && req.path.size() > 1) {
    std::string alt = req.path.back() == '/' ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    // The Location is built from the target as received, never from the
    // decoded path: a percent-encoded line break stays encoded. A slash that
    // only appears once decoded ("%2F") is not redirected.
    // A target in absolute form is redirected by its path: the client named
    // the authority, the Location does not repeat it.
    std::string_view raw = PathAndQuery(req.target);
    raw = raw.substr(0, raw.find('?'));
    if (raw.empty()) raw = req.path;
    if ((raw.back() == '/') == (req.path.back() == '/') && Match(req.method, alt, nullptr)) {
      std::string location =
          raw.back() == '/' ? std::string(raw.substr(0, raw.size() - 1)) : std::string(raw) + "/";
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      // A 307 makes the client repeat the same method and body, which a 301 does not guarantee for
      // methods such as POST.
      const int code = req.method == "GET" ? 301 : 307;
      w.Header().Set("Location", location);
      if (req.method == "GET") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(code);
        (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
      } else {
        w.WriteHeader(code);
        w.WriteHeaderNow();
      }
      // Returns before the chain is built, so the global handlers do not run for a redirect.
      return;
    }
  }
  // Global handlers come first, so they can wrap the route's own or abort before them.
  c.handlers_ = global_;
  if (route) {
    c.full_path_ = route->pattern;
    c.handlers_.insert(c.handlers_.end(), route->handlers.begin(), route->handlers.end());
    c.Next();
    return;
  }
  // The 404 status is chosen before the chain runs, so middleware sees it; the
  // body is written only after the chain, if nothing else was.
  w.WriteHeader(404);
  c.Next();
  // A handler may have answered or picked another status; the default text is added only if
  // neither happened. With another status and no body, the head alone is committed below.
  if (!w.Written() && w.Status() == 404) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("404 page not found");
  } else if (!w.Written()) {
    w.WriteHeaderNow();
  }
}

}  // namespace tools::web
