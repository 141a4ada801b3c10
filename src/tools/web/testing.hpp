/*
 * A test builds a request from strings, passes it to a handler with a recording writer, then
 * inspects the status, headers and body left in memory. The first write or flush commits the head.
 */
#pragma once
// In-memory request bodies and response writers for tests of handlers and
// middleware without sockets.

#include <string>

#include "tools/web/http.hpp"

namespace tools::web {

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Clamped to what is left: five bytes read three at a time give 3, 2, then 0 at the end.
    n = std::min(n, data_.size() - pos_);
    data_.copy(buf, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Records everything; Flush counts flushes. Optionally fails writes.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!Written()) status_ = status;
  }
  void WriteHeaderNow() override {
    if (!Written()) size_ = 0;
  }
  Result<std::size_t> Write(std::string_view data) override {
    WriteHeaderNow();
    // A failed write has still committed the head, but adds nothing to the body or size.
    if (fail_with) return Fail(fail_with);
    body += data;
    size_ += static_cast<std::int64_t>(data.size());
    return data.size();
  }
  Error Flush() override {
    WriteHeaderNow();
    ++flushes;
    return {};
  }
  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  std::string body;
  int flushes = 0;
  Error fail_with;

 private:
  Headers header_;
  int status_ = 200;
  // Stays -1 until the head is committed, so an empty answer (0) differs from none.
  std::int64_t size_ = -1;
};

// A request with a body held in memory.
struct TestRequest {
  TestRequest(std::string method, std::string target, std::string body = {}) : body_reader(std::move(body)) {
    req.method = std::move(method);
    req.target = target;
    auto q = target.find('?');
    // Without a query, q is npos and the whole target is the path; "/a?b=1" gives "/a" and "b=1",
    // with no percent-decoding.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = "example.com";
    req.remote_addr = "127.0.0.1:40000";
    // Points into this object, so a copy's request would still read from the original's body.
    req.body = &body_reader;
  }
  StringBody body_reader;
  Request req;
};

}  // namespace tools::web
