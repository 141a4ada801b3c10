// ConnBody's reads (with the interim "100 Continue" sent before the first) and
// Drain.
#include "tools/web/conn_body.hpp"

#include "tools/web/conn_writer.hpp"
#include "tools/web/fd_stream.hpp"

namespace tools::web::detail {

Result<std::size_t> ConnBody::Read(char* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  Parser& parser = *s_.parser;
  while (!parser.is_done()) {
    if (expect_continue_) {
      expect_continue_ = false;
      if (Error e = writer_.SendContinue()) return Fail(e);
    }
    parser.get().body().data = buf;
    parser.get().body().size = n;
    parser.get().body().more = true;
    // Beast sizes each socket read by the buffer's free room (512 bytes at
    // least): without room reserved a large body arrives in 512-byte reads.
    if (s_.buffer.capacity() < kBodyReadRoom) s_.buffer.reserve(kBodyReadRoom);
    beast::error_code ec;
    http::read_some(stream_, s_.buffer, parser, ec);
    const std::size_t got = n - parser.get().body().size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (ec == asio::error::timed_out || s_.timed_out)
        return Fail(Error::New("read tcp " + s_.local + "->" + s_.remote + ": i/o timeout"));
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof)
        return Fail(Error::New("unexpected EOF"));
      return Fail(Error::New(ec.message()));
    }
    if (got > 0) return got;
  }
  return std::size_t{0};
}

void Drain(BodyReader& body, const Parser& parser) {
  char sink[16 * 1024];
  std::size_t drained = 0;
  while (!parser.is_done() && drained < kMaxDrain) {
    auto n = body.Read(sink, sizeof sink);
    if (!n || *n == 0) break;
    drained += *n;
  }
}

}  // namespace tools::web::detail
