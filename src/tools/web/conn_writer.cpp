// ConnWriter's members: buffering, the head built from the handler's fields,
// and sending through the connection's FdStream.
#include "tools/web/conn_writer.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "tools/web/fd_stream.hpp"

namespace tools::web::detail {

namespace {

// Informational answers, 204 and 304 end after their head, so body bytes would be taken for the
// start of the next answer.
bool BodyAllowedForStatus(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

}  // namespace

Result<std::size_t> ConnWriter::Write(std::string_view data) {
  WriteHeaderNow();
  if (err_) return Fail(err_);
  if (!BodyAllowedForStatus(status_))
    return Fail(Error::New("http: request method or response status code does not allow body"));
  // Counts bytes when accepted, buffered ones included; SendBody must not count them again.
  size_ += static_cast<std::int64_t>(data.size());
  // A body that stays below kWriteBuffer remains here until Finish, which can then give its exact
  // length.
  if (buf_.size() + data.size() < kWriteBuffer) {
    buf_.append(data);
    return data.size();
  }
  // Older bytes must leave before the new data, which then goes out directly without being copied
  // into the buffer.
  if (!buf_.empty()) {
    if (Error e = SendBody(buf_)) return Fail(e);
    buf_.clear();
  }
  if (Error e = SendBody(data)) return Fail(e);
  return data.size();
}

// Sending before the end fixes the head while the total length is still unknown, so without a
// declared length the answer becomes chunked or ends with the connection.
Error ConnWriter::Flush() {
  WriteHeaderNow();
  if (err_) return err_;
  Error e = SendBody(buf_);
  buf_.clear();
  return e;
}

Result<std::uint64_t> ConnWriter::SendFile(int fd) {
  if (stream_.OnLoop()) return ResponseWriter::SendFile(fd);
  WriteHeaderNow();
  if (err_) return Fail(err_);
  if (!BodyAllowedForStatus(status_))
    return Fail(Error::New("http: request method or response status code does not allow body"));
  struct stat st {};
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::fstat(fd, &st) != 0) return ResponseWriter::SendFile(fd);  // not a file: read it
  // The head and whatever is buffered go first, through the serializer (which
  // holds back a head without body bytes).
  if (Error e = SendBody(buf_)) return Fail(e);
  buf_.clear();
  // The file's bytes bypass the serializer, so a head it still holds back would otherwise come
  // after them or be lost.
  if (!sr_->is_header_done()) {
    beast::error_code ec;
    http::write_header(stream_, *sr_, ec);
    if (ec) return Fail(WriteFailed(ec));
  }
  const bool chunked = res_.chunked();
  // In pieces, each one chunk of a chunked answer: its size line, the file's
  // bytes handed to the kernel, the line's end.
  constexpr std::uint64_t kPiece = std::uint64_t{16} << 20;
  std::uint64_t sent = 0;
  // Sends from the current offset to the reported size: 40 MiB left go out as 16, 16 and 8. An
  // offset beyond the end gives 0 and not a wrapped unsigned number.
  for (std::uint64_t left = st.st_size > at ? static_cast<std::uint64_t>(st.st_size - at) : 0; left > 0;) {
    const std::size_t piece = static_cast<std::size_t>(std::min(left, kPiece));
    beast::error_code ec;
    if (chunked) {
      // The largest piece is 1000000 in hex, so the line needs 9 characters and the terminator.
      char line[24];
      const int len = std::snprintf(line, sizeof line, "%zx\r\n", piece);
      asio::write(stream_, asio::buffer(line, static_cast<std::size_t>(len)), ec);
      if (ec) return Fail(WriteFailed(ec));
    }
    const std::size_t n = stream_.send_file(fd, piece, ec);
    sent += n;
    size_ += static_cast<std::int64_t>(n);
    if (ec) return Fail(WriteFailed(ec));
    if (n < piece) {
      // The file ended sooner than it said: the chunk cannot be completed.
      close_after_ = true;
      err_ = Error::New("sendfile: the file ended early");
      return Fail(err_);
    }
    if (chunked) {
      asio::write(stream_, asio::buffer("\r\n", 2), ec);
      if (ec) return Fail(WriteFailed(ec));
    }
    left -= piece;
  }
  return sent;
}

Error ConnWriter::Finish() {
  WriteHeaderNow();
  if (err_) return err_;
  // No serializer means nothing has been sent: the buffer is the whole body, and its size can
  // serve as Content-Length.
  if (!sr_) {
    if (Error e = Commit(buf_.size())) return e;
    return Send(buf_.empty() ? nullptr : buf_.data(), buf_.size(), false);
  }
  if (!buf_.empty()) {
    if (Error e = SendBody(buf_)) return e;
    buf_.clear();
  }
  // Ends the body without data; for a chunked answer this writes the terminating chunk.
  if (Error e = Send(nullptr, 0, false)) return e;
  // With 10 bytes declared and 7 sent, the client still waits for 3, so no further answer can
  // follow on this connection.
  if (declared_ && *declared_ != static_cast<std::uint64_t>(size_)) close_after_ = true;
  return {};
}

// Uses a message of its own, leaving res_ and sr_ untouched for the final answer.
Error ConnWriter::SendContinue() {
  http::response<http::empty_body> cont{http::status::continue_, 11};
  beast::error_code ec;
  http::write(stream_, cont, ec);
  return ec ? WriteFailed(ec) : Error();
}

Error ConnWriter::SendBody(std::string_view data) {
  if (!sr_)
    if (Error e = Commit(std::nullopt)) return e;
  return Send(data.data(), data.size(), true);
}

// The serializer refers to res_, so changing the body fields here hands it the next piece. more
// set to false marks the last one.
Error ConnWriter::Send(const char* data, std::size_t n, bool more) {
  if (err_) return err_;
  // No bytes is no buffer: an empty chunk would end a chunked body.
  res_.body().data = n == 0 ? nullptr : const_cast<char*>(data);
  res_.body().size = n;
  res_.body().more = more;
  beast::error_code ec;
  http::write(stream_, *sr_, ec);
  // Beast reports need_buffer when it has used up this piece and expects another, which is the
  // normal result while more is true.
  if (ec == http::error::need_buffer) ec = {};
  if (ec) return WriteFailed(ec);
  return {};
}

// Keeps the error in err_, so later sends return it at once instead of writing after a possibly
// cut-off answer.
Error ConnWriter::WriteFailed(const beast::error_code& ec) {
  close_after_ = true;
  if (ec == asio::error::timed_out)
    err_ = Error::New("write tcp " + session_.local + "->" + session_.remote + ": i/o timeout");
  else
    err_ = Error::New("write tcp " + session_.local + "->" + session_.remote + ": write: " + LowerFirst(ec.message()));
  return err_;
}

// Builds the head and creates the serializer, after which the fields are fixed. The body's framing
// is chosen in order: declared length, known_length, chunked for HTTP/1.1, otherwise closing the
// connection.
Error ConnWriter::Commit(std::optional<std::size_t> known_length) {
  if (closing_) close_after_ = true;  // no keep-alive once shutdown began
  res_.version(http11_ ? 11 : 10);
  for (const auto& [k, v] : header_.All()) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      // Nothing of the handler's answer goes out; the client gets a bare 500.
      close_after_ = true;
      res_ = {};
      res_.version(http11_ ? 11 : 10);
      res_.result(http::status::internal_server_error);
      res_.set(http::field::date, DateHeader());
      res_.content_length(0);
      res_.keep_alive(false);
      sr_.emplace(res_);
      (void)Send(nullptr, 0, false);
      // Set only after the 500 has gone out, because Send refuses to write once err_ holds an
      // error.
      err_ = Error::New("http: invalid header field " + std::string(ValidHeaderName(k) ? "value for " : "name ") +
                        "\"" + (ValidHeaderName(k) ? k : std::string("?")) + "\"");
      return err_;
    }
  }
  int status = status_;
  // Beast throws for a status above 999, so codes outside three digits become 500.
  if (status < 100 || status > 999) status = 500;
  res_.result(static_cast<unsigned>(status));
  const bool body_ok = BodyAllowedForStatus(status);
  for (const auto& [k, v] : header_.All()) {
    if (EqualFold(k, "Content-Length")) {
      std::uint64_t n = 0;
      auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole value must be a number: "12" is taken, while "12x" or an overflowing value
      // leaves the length undeclared. The field itself is never copied.
      if (e == std::errc() && p == v.data() + v.size() && !v.empty()) declared_ = n;
      continue;
    }
    // Both fields follow from the framing and keep-alive choices below; a handler's own value
    // could contradict them.
    if (EqualFold(k, "Transfer-Encoding") || EqualFold(k, "Connection")) continue;
    // insert keeps repeated fields such as Set-Cookie as separate lines, where set would replace
    // the earlier one.
    res_.insert(k, v);
  }
  if (body_ok && known_length.value_or(1) > 0 && !buf_.empty() && !header_.Has("Content-Type"))
    res_.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!header_.Has("Date")) res_.set(http::field::date, DateHeader());
  if (!body_ok) {
    // Also keeps Finish from comparing a declared length with a body that may not be sent.
    declared_.reset();
  } else if (declared_) {
    res_.content_length(*declared_);
  } else if (known_length) {
    res_.content_length(*known_length);
  } else if (http11_) {
    res_.chunked(true);
  } else {
    close_after_ = true;  // body delimited by closing the connection
  }
  // Must come after the framing choice, which may itself have decided to close.
  res_.keep_alive(!close_after_);
  sr_.emplace(res_);
  return {};
}

}  // namespace tools::web::detail
