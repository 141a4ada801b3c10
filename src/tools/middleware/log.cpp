/*
 * Logs finished HTTP requests and turns exceptions from later handlers into a report and an
 * answer. LogMiddleware runs the rest of the chain through c.Next() and gathers its facts
 * afterwards, so an exception that reached it would skip the line; installing it before
 * CustomRecoveryWithWriter, which catches them, keeps such requests logged. The two also meet
 * through the request's error list: recovery adds a broken connection to it, and the log link
 * picks its level by it. BodyWriter sits in front of the real writer only while a response copy is
 * wanted.
 */
#include "tools/middleware/log.hpp"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <set>

#include "tools/text/format.hpp"

namespace tools::middleware {

namespace {

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

bool LooksLikeIp(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':'; });
}

std::string DefaultLine(const LogParams& p) {
  return Sprintf("{%v %v %v %v %v %v %v %v %v}", p.TimeStamp.time_since_epoch(), p.StatusCode, p.Latency,
                 p.ClientIP, p.Method, p.Path, p.ErrorMessage, p.BodySize, p.ResponseBody);
}

std::string LocalStamp(const char* layout) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

std::string Stack() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  // Starts at 1 to leave out the frame of Stack itself. backtrace_symbols returns one allocated
  // block, or null on failure, which gives an empty text.
  for (int i = 1; i < n && symbols; ++i) {
    out += symbols[i];
    out += "\n";
  }
  free(symbols);
  return out;
}

std::string RequestDump(const web::Request& req) {
  std::string out = req.method + " " + req.target + " " + req.proto + "\r\n";
  for (const auto& [k, v] : req.header.All()) {
    out += k;
    out += ": ";
    // Masked whatever the case of the header's name, so the credentials stay out of the report.
    out += web::EqualFold(k, "Authorization") ? "*" : v;
    out += "\r\n";
  }
  return out;
}

bool IsBrokenConnection(const std::string& what) {
  std::string lower = what;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("broken pipe") != std::string::npos || lower.find("connection reset by peer") != std::string::npos;
}

}  // namespace

Result<std::size_t> BodyWriter::Write(std::string_view data) {
  buffer_.append(data);
  auto n = ResponseWriter_.Write(data);
  if (!n) return Fail(Wrap(n.error(), "tools module BodyWriter Write Write failed"));
  return n;
}

std::string ClientIP(const web::Request& req) {
  if (auto xff = req.header.Get("X-Forwarded-For")) {
    // With no comma, find gives npos and the whole value is taken. A value that does not look like
    // an address falls through to the next source.
    std::string first = Trim(xff->substr(0, xff->find(',')));
    if (LooksLikeIp(first)) return first;
  }
  if (auto real = req.header.Get("X-Real-IP")) {
    std::string ip = Trim(*real);
    if (LooksLikeIp(ip)) return ip;
  }
  const std::string& addr = req.remote_addr;
  // The last colon parts host from port, so "[::1]:80" becomes "[::1]" and then, without its
  // brackets, "::1".
  auto colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

web::HandlerFunc LogMiddleware(LoggerConfig config) {
  // Must come before the next line, which moves config away. Both objects are shared and const, so
  // copies of the handler use the same data.
  auto skip = std::make_shared<const std::set<std::string, std::less<>>>(config.SkipPaths.begin(), config.SkipPaths.end());
  auto cfg = std::make_shared<const LoggerConfig>(std::move(config));
  return [cfg, skip](web::Ctx& c) {
    const auto start = std::chrono::steady_clock::now();
    // Path and query are copied before the chain runs, so the line shows them as they arrived even
    // if a handler changes the request.
    const std::string path = c.Req().path;
    const std::string raw = c.Req().raw_query;
    const bool skipped = skip->contains(path) || std::any_of(cfg->SkipPrefixes.begin(), cfg->SkipPrefixes.end(),
                                                             [&](const std::string& p) { return path.starts_with(p); });
    if (skipped) return c.Next();

    std::optional<BodyWriter> copy;
    web::ResponseWriter* original = &c.Writer();
    if (cfg->WithResponse) {
      copy.emplace(*original);
      c.SetWriter(&*copy);
    }
    c.Next();
    // The copy lives on this stack frame: outer links must not see it.
    c.SetWriter(original);

    LogParams p;
    p.Request = &c.Req();
    p.TimeStamp = std::chrono::system_clock::now();
    // Measured on the steady clock, so a change of the system time during the request does not
    // distort it.
    p.Latency = std::chrono::steady_clock::now() - start;
    p.ClientIP = ClientIP(c.Req());
    p.Method = c.Req().method;
    p.StatusCode = original->Status();
    p.ErrorMessage = c.ErrorsText();
    p.BodySize = original->Size();
    p.Keys = &c.Keys();
    p.Path = raw.empty() ? path : path + "?" + raw;
    if (copy) p.ResponseBody = copy->Body();

    const std::string line = cfg->Formatter ? cfg->Formatter(p) : DefaultLine(p);
    if (!cfg->Logger) return;
    if (!p.ErrorMessage.empty())
      cfg->Logger->ErrorlnWithCtx(c.Context(), line);
    else
      cfg->Logger->InfolnWithCtx(c.Context(), line);
  };
}

web::HandlerFunc CustomRecoveryWithWriter(std::shared_ptr<logging::Writer> out,
                                          std::function<void(web::Ctx&, const std::string&)> answer) {
  return [out = std::move(out), answer = std::move(answer)](web::Ctx& c) {
    // Holds the text beyond the catch block, where the exception object may no longer exist.
    std::string what;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    constexpr const char* kRed = "\x1b[31m";
    constexpr const char* kReset = "\x1b[0m";
    const bool broken = IsBrokenConnection(what);
    std::string report = std::string("\n\n") + kRed + LocalStamp("%Y/%m/%d %H:%M:%S ");
    if (broken) {
      report += what + "\n" + RequestDump(c.Req()) + kReset;
    } else {
      report += "[Recovery] " + LocalStamp("%Y/%m/%d - %H:%M:%S") + " panic recovered:\n" + what + "\n" + Stack() + kReset;
    }
    report += "\n";
    if (out) (void)out->Write(report);
    if (broken) {
      // This attached error is what makes an enclosing LogMiddleware write its line at error
      // level.
      c.AddError(Error::New(what));
      c.Abort();
      return;
    }
    answer(c, what);
  };
}

}  // namespace tools::middleware
