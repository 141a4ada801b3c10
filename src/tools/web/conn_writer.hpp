#pragma once
// ConnWriter: the ResponseWriter a handler answers through. It gathers small
// writes, builds the head from the handler's fields, frames the body (length,
// chunked, or the connection's close) and decides whether the connection is
// kept after the answer.

#include "tools/web/server_internal.hpp"

namespace tools::web::detail {

class FdStream;

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(FdStream& stream, const Session& s, bool http11, bool close_after, const std::atomic<bool>& closing)
      : stream_(stream), session_(s), http11_(http11), close_after_(close_after), closing_(closing) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (!Written()) status_ = status;
  }
  void WriteHeaderNow() override {
    if (!Written()) size_ = 0;
  }
  Result<std::size_t> Write(std::string_view data) override;
  Error Flush() override;
  // sendfile from a handler's thread; the copy of the base class on the loop's
  // own thread, whose writes never wait.
  Result<std::uint64_t> SendFile(int fd) override;
  int Status() const override { return status_; }
  std::int64_t Size() const override { return size_; }

  // Ends the answer: the whole answer with its length when nothing was sent
  // yet, else what is buffered and the end of the body.
  Error Finish();
  bool CloseAfter() const { return close_after_; }
  void SetCloseAfter() { close_after_ = true; }

  // The interim answer to "Expect: 100-continue".
  Error SendContinue();

 private:
  Error SendBody(std::string_view data);
  Error Send(const char* data, std::size_t n, bool more);
  Error WriteFailed(const beast::error_code& ec);
  // Builds the head from the handler's fields. The server alone frames the
  // body and chooses keep-alive; fields that could split the head are refused.
  Error Commit(std::optional<std::size_t> known_length);

  FdStream& stream_;
  const Session& session_;
  const bool http11_;
  bool close_after_;
  const std::atomic<bool>& closing_;
  Headers header_;
  int status_ = 200;
  std::int64_t size_ = -1;
  std::string buf_;
  std::optional<std::uint64_t> declared_;
  http::response<http::buffer_body> res_;
  std::optional<http::response_serializer<http::buffer_body>> sr_;
  Error err_;
};

}  // namespace tools::web::detail
