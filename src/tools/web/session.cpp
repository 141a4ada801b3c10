// One connection, from the first byte of a request to the close: the head read
// on the event loop, the handler run on a worker (or inline on the loop), the
// answer's end and the next request on a kept-alive connection, error answers
// to heads that cannot be read, and the lingering close that lets a client that
// is still sending read its answer.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "tools/text/percent.hpp"
#include "tools/web/conn_body.hpp"
#include "tools/web/conn_writer.hpp"
#include "tools/web/fd_stream.hpp"
#include "tools/web/server_internal.hpp"

namespace tools::web {

using detail::ConnBody;
using detail::ConnWriter;
using detail::DateHeader;
using detail::Drain;
using detail::FdStream;
using detail::kDrainWait;
using detail::kHeadRead;
using detail::kIdleRead;
using detail::kKeepBuffer;
using detail::kMaxDrain;
using detail::ToNs;

namespace {

// 0 when the end of the request's body is known from its head, else the status
// that refuses it. Of the transfer codings only "chunked" is understood, and
// only alone: a proxy in front that read the field another way would see the
// body end elsewhere, and what it takes for body would be served here as a
// second request. Content-Length beside them is refused whichever way: the
// parser refuses the pair when the codings end in chunked, and a length is not
// trusted beside any other coding.
int FramingRefusal(const detail::Parser& parser) {
  const auto& h = parser.get();
  const auto fields = h.equal_range(http::field::transfer_encoding);
  if (fields.first == fields.second) return 0;
  // HTTP/1.0 has no transfer codings: the framing is faulty whatever follows.
  if (h.version() < 11) return 400;
  std::string_view last;
  bool chunked_before = false, unknown_before = false;
  for (auto f = fields.first; f != fields.second; ++f) {
    std::string_view list = f->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view coding = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (coding.empty()) continue;  // empty list elements are allowed
      if (!last.empty()) (EqualFold(last, "chunked") ? chunked_before : unknown_before) = true;
      last = coding;
    }
  }
  // Without "chunked" last the body's end cannot be known; chunked twice is
  // malformed.
  if (!EqualFold(last, "chunked") || chunked_before) return 400;
  if (unknown_before) return 501;  // a coding this server cannot undo
  // The parser reads the field on its own: it must have seen the same.
  return parser.chunked() ? 0 : 400;
}

}  // namespace

void Session::StartIdle() {
  if (srv.closing) return Close();
  parser.reset();
  phase = Phase::kIdle;
  read_deadline.reset();
  if (srv.opts.read_timeout.count() > 0) read_deadline = Clock::now() + srv.opts.read_timeout;
  deadline = read_deadline ? ToNs(*read_deadline) : 0;
  if (buffer.size() > 0) {
    // Pipelined: the next head is here already. Through the loop, so that a
    // long run of them does not nest calls.
    asio::post(sock.get_executor(), [self = shared_from_this()] { self->OnBytes(); });
    return;
  }
  if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
  Read(kIdleRead);
}

void Session::Read(std::size_t n) {
  asio::mutable_buffer mb;
  try {
    mb = buffer.prepare(n);
  } catch (const std::length_error&) {
    return Refuse(431);
  }
  sock.async_read_some(mb, [self = shared_from_this()](beast::error_code ec, std::size_t got) {
    self->buffer.commit(got);
    if (ec) return self->Close();
    self->OnBytes();
  });
}

void Session::OnBytes() {
  if (phase == Phase::kIdle) {
    phase = Phase::kHead;
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv.opts.max_header_bytes, UINT32_MAX)));
    parser->body_limit(boost::none);
    auto until = Clock::now() + srv.opts.head_timeout;
    if (read_deadline && *read_deadline < until) until = *read_deadline;
    deadline = ToNs(until);
  }
  beast::error_code ec;
  std::size_t used = parser->put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more) return Read(kHeadRead);
  if (ec == http::error::header_limit) return Refuse(431);
  if (ec) return Refuse(400);
  if (!parser->is_header_done()) return Read(kHeadRead);
  if (const int refusal = FramingRefusal(*parser)) return Refuse(refusal);
  Dispatch();
}

void Session::Dispatch() {
  // The handler's own reads and writes keep their limits from here on.
  deadline = 0;
  client_gone = false;
  phase = Phase::kHandler;
  bool on_loop = false;
  if (srv.opts.run_inline && parser->is_done()) {
    on_loop = srv.opts.run_inline(parser->get().method_string(), RawPath(parser->get().target()));
  }
  if (on_loop) return Serve(true);
  srv.Submit(shared_from_this());
}

void Session::Serve(bool on_loop) {
  auto& h = parser->get();
  Request req;
  req.method = std::string(h.method_string());
  req.target = std::string(h.target());
  // A proxy's absolute-form target is served by its path and query; the Host
  // field stays what names the host.
  const std::string_view pq = PathAndQuery(req.target);
  const auto q = pq.find('?');
  req.path = LenientPercentDecode(RawPath(req.target));
  if (q != std::string_view::npos) req.raw_query = std::string(pq.substr(q + 1));
  const bool http11 = h.version() >= 11;
  req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& f : h) req.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto host = req.header.Get("Host")) req.host = std::string(*host);
  if (auto cl = parser->content_length()) req.content_length = *cl;
  req.remote_addr = remote;
  bool expect_continue = false;
  if (auto e = req.header.Get("Expect")) expect_continue = EqualFold(*e, "100-continue") && !parser->is_done();

  FdStream stream(*this, on_loop);
  ConnWriter writer(stream, *this, http11, !h.keep_alive() || srv.closing, srv.closing);
  ConnBody body(*this, stream, writer, expect_continue);
  req.body = &body;
  req.client_gone = &client_gone;

  auto [ctx, cancel_request] = WithCancel(srv.base);
  {
    std::lock_guard lk(mu);
    cancel = cancel_request;
  }
  if (client_gone) cancel_request();  // hung up while the request waited for a worker
  bool broken = false;
  try {
    srv.handler(req, writer, ctx);
  } catch (...) {
    // Whatever was sent cannot be completed; the connection ends.
    broken = true;
  }
  {
    std::lock_guard lk(mu);
    cancel = nullptr;
  }
  cancel_request();

  // An unread body longer than the server reads past ends the connection
  // (said in the answer when its head is still to go).
  if (!parser->is_done()) {
    auto left = parser->content_length_remaining();
    // A client waiting for "100 Continue" would get it after the answer.
    if (on_loop || !left || *left > kMaxDrain || body.ContinuePending()) writer.SetCloseAfter();
  }
  bool keep = !broken && !writer.Finish() && !writer.CloseAfter() && !timed_out && !srv.closing;
  if (keep && !parser->is_done()) {
    // The answer is out; the rest of the body gets a short while to arrive.
    const auto until = Clock::now() + kDrainWait;
    if (!read_deadline || until < *read_deadline) read_deadline = until;
    Drain(body, *parser);
    keep = parser->is_done();
  }
  if (on_loop) {
    if (!overflow.empty()) return WriteOverflow(keep);
    if (!keep) return broken ? Close() : CloseAfterAnswer();
    return StartIdle();
  }
  if (!keep) return broken ? Close() : CloseAfterAnswer();
  // The worker starts the wait for the next request itself: the read is
  // queued with the loop's reactor without waking a loop thread.
  StartIdle();
}

// Writes what an inline handler's answer left over, then goes on with the
// connection (or closes it when it was not to be kept).
void Session::WriteOverflow(bool keep) {
  phase = Phase::kWriting;
  deadline = ToNs(Clock::now() + srv.opts.write_stall_timeout);
  asio::async_write(sock, asio::buffer(overflow), [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
    self->overflow.clear();
    self->overflow.shrink_to_fit();
    if (ec || self->timed_out || self->srv.closing) return self->Close();
    if (!keep) return self->CloseAfterAnswer();
    self->StartIdle();
  });
}

void Session::Refuse(int status) {
  phase = Phase::kWriting;
  deadline = ToNs(Clock::now() + srv.opts.write_stall_timeout);
  auto& r = error_answer.emplace(static_cast<http::status>(status), 11);
  r.set(http::field::content_type, "text/plain; charset=utf-8");
  r.set(http::field::date, DateHeader());
  r.keep_alive(false);
  r.body() = std::to_string(status) + " " + std::string(StatusText(status));
  r.prepare_payload();
  http::async_write(sock, r, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->Close();
    self->parser.reset();  // the request is unreadable: whatever follows is dropped
    self->CloseAfterAnswer();
  });
}

void Session::CloseAfterAnswer() {
  int unread = 0;
  const bool body_left = parser && !parser->is_done();
  if (srv.closing || timed_out ||
      (!body_left && buffer.size() == 0 && ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0)) {
    return Close();  // nothing is coming, or nothing may wait for it
  }
  phase = Phase::kLinger;
  srv.AddLingering(*this);
  ::shutdown(fd, SHUT_WR);  // the answer is complete: the client sees its end
  const auto now = Clock::now();
  linger_end = now + srv.opts.linger_total;
  deadline = ToNs(std::min(now + srv.linger_idle, linger_end));
  buffer.clear();
  buffer.shrink_to_fit();
  Linger();
}

void Session::Linger() {
  sock.async_read_some(buffer.prepare(std::min<std::size_t>(kHeadRead, buffer.max_size())),
                       [self = shared_from_this()](beast::error_code ec, std::size_t got) {
                         self->lingered += got;
                         // The client closed (or reset), or had its share.
                         if (ec || self->lingered > kMaxLingerBytes) return self->Close();
                         self->deadline = ToNs(std::min(Clock::now() + self->srv.linger_idle, self->linger_end));
                         self->Linger();
                       });
}

void Session::Close() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    if (phase == Phase::kLinger && (timed_out || lingered > kMaxLingerBytes)) {
      // A bound (time, bytes, the peer's share of lingering connections)
      // ended the lingering while the client may still be sending:
      // reset at once. A plain close could leave the client blocked on a
      // zero window until the kernel gives up on the orphaned socket
      // (minutes), since the client then learns nothing.
      const ::linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    beast::error_code ec;
    sock.close(ec);
  }
  srv.Remove(this);
}

}  // namespace tools::web
