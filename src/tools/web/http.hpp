#pragma once
// Transport-neutral HTTP request and response types. The server fills them from
// a socket; tests fill them from memory (see testing.hpp), so routing, middleware
// and handlers are exercised without sockets.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/errors/error.hpp"

namespace tools::web {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);
  // Replaces every field of that name.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// A field name is a token; a value holds no CR, LF or NUL. The server refuses
// to send an answer whose head breaks either rule, whoever set the field.
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);

// Pull-style request body. Not thread-safe: read from the request's own thread.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes into buf; 0 at the end of the body. An error when the body
  // cannot be read (peer gone, read time limit passed, malformed framing).
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads the rest of the body (at most `limit` bytes; more is an error).
Result<std::string> ReadAll(BodyReader& body, std::size_t limit = SIZE_MAX);

struct Request {
  std::string method;
  std::string target;     // as on the request line
  std::string path;       // decoded path without the query
  std::string raw_query;  // after "?", as received
  std::string proto = "HTTP/1.1";
  std::string host;
  std::string remote_addr;  // "ip:port" of the peer
  Headers header;
  std::optional<std::uint64_t> content_length;  // unknown for chunked bodies
  BodyReader* body = nullptr;                   // never null once served
  // Set by the server when the peer hangs up while the request is answered
  // (the request's context is cancelled at the same moment); null in tests.
  const std::atomic<bool>* client_gone = nullptr;

  bool ClientGone() const { return client_gone && client_gone->load(); }
};

// Response side of one exchange. Not thread-safe: write from the request's
// thread (streaming handlers hand data to it over channels).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Chooses the status sent with the first body byte; ignored once written.
  virtual void WriteHeader(int status) = 0;
  // Commits the status and headers without a body byte.
  virtual void WriteHeaderNow() = 0;
  virtual Result<std::size_t> Write(std::string_view data) = 0;
  // Text written through this operation is not seen by wrappers that copy Write.
  virtual Result<std::size_t> WriteString(std::string_view data) { return Write(data); }
  // Sends what is buffered to the client now.
  virtual Error Flush() = 0;
  // The status chosen so far (200 until chosen).
  virtual int Status() const = 0;
  // Body bytes written; -1 while nothing was committed.
  virtual std::int64_t Size() const = 0;
  bool Written() const { return Size() != -1; }

  // Sends the rest of the open file fd, from its offset to its end (the
  // offset moves past what was sent), as body bytes; returns how many. This
  // one reads the file and passes it to Write, so a writer that copies Write
  // sees the bytes; the server's own writer lets the kernel copy them
  // (sendfile), in chunks of a chunked answer. A read error is returned as it
  // comes ("read <fd>: <reason>"); the bytes before it are sent.
  virtual Result<std::uint64_t> SendFile(int fd);

  // Begins a streamed answer in one call: chooses the status and the content
  // type and sends the head now. The server frames the body (chunked on
  // HTTP/1.1) and keeps or closes the connection; handlers set neither.
  Error BeginStream(int status, std::string_view content_type);
};

// The path and query of a request target: the target itself in origin form
// ("/a?b"); in absolute form, what follows the authority ("http://h/a?b" gives
// "/a?b", "http://h?b" gives "?b", "http://h" gives ""). Only the http and
// https schemes are taken apart; any other target is returned whole.
std::string_view PathAndQuery(std::string_view target);
// The path of a request target as received (not yet decoded): PathAndQuery
// without the query; "/" for a target in absolute form that has none.
std::string_view RawPath(std::string_view target);

// Status text of an HTTP status code ("OK", "Not Found", ...; "" when unknown).
std::string_view StatusText(int status);

}  // namespace tools::web
