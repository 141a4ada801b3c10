/*
 * Supplies the HTTP pieces that need no socket: field checks and storage, splitting of request
 * targets, reading a whole body and the default file copy. Header lookup, replacement and removal
 * compare names through EqualFold, so they agree on case. SendFile and BeginStream go through the
 * writer's virtual calls, so they work over any implementation.
 */
#include "tools/web/http.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace tools::web {

// Folds ASCII letters only and ignores the locale; other bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char ch : name) {
    const bool token = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would
  // end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view PathAndQuery(std::string_view target) {
  // What a proxy sends: scheme "://" authority, then the path and query.
  const auto sep = target.find("://");
  if (sep == std::string_view::npos) return target;
  const std::string_view scheme = target.substr(0, sep);
  if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return target;
  const std::string_view rest = target.substr(sep + 3);
  // A "?" ends the authority as well as a "/", since a target may have a query and no path.
  const auto end = rest.find_first_of("/?");
  return end == std::string_view::npos ? std::string_view() : rest.substr(end);
}

std::string_view RawPath(std::string_view target) {
  const std::string_view pq = PathAndQuery(target);
  const std::string_view path = pq.substr(0, pq.find('?'));
  return path.empty() && pq.size() != target.size() ? std::string_view("/") : path;
}

Result<std::uint64_t> ResponseWriter::SendFile(int fd) {
  std::string buf(std::size_t{256} << 10, '\0');
  std::uint64_t sent = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal interrupted the read before any data arrived, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string reason = std::error_code(errno, std::generic_category()).message();
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
      return Fail(Error::New("read " + std::to_string(fd) + ": " + reason));
    }
    if (n == 0) return sent;
    // Only the n bytes just read are passed on, as the buffer may still hold older data behind
    // them. The count grows after Write succeeds, and a failed Write ends the copy with its own
    // error.
    auto w = Write(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w) return Fail(w.error());
    sent += static_cast<std::uint64_t>(n);
  }
}

Error ResponseWriter::BeginStream(int status, std::string_view content_type) {
  // The content type must be set before the head is committed, and the status too, because
  // WriteHeader is ignored once something counts as written. The final Flush is what pushes the
  // head out without waiting for a body.
  Header().Set("Content-Type", std::string(content_type));
  WriteHeader(status);
  WriteHeaderNow();
  return Flush();
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  // Del reads the name through a view, so it must run before the name is moved into Add. The
  // replaced field ends up last in the order, not in its old place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

// Returns the first field of that name. The view points into the stored string, so it must not be
// used after the fields are changed.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) return std::string_view(f.second);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  return out;
}

Result<std::string> ReadAll(BodyReader& body, std::size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so the result never grows past the limit. With a limit of 10, a
    // body of exactly 10 bytes passes and the eleventh byte fails the call; what was read until
    // then is discarded.
    if (out.size() + *n > limit) return Fail(Error::New("http: request body too large"));
    out.append(buf, *n);
  }
}

// The views refer to string literals, so they stay valid for the life of the program.
std::string_view StatusText(int s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace tools::web
