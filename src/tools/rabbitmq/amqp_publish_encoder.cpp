// The batched publish path beside librabbitmq's amqp_basic_publish: the frames
// of a basic.publish without properties are encoded here, appended to the
// caller's buffer, and many of them are written with one send.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tools/text/format.hpp"
#include "tools/rabbitmq/amqp_impl.hpp"

namespace tools::rabbitmq::amqp {

namespace {

void Put8(std::string& o, std::uint8_t v) { o.push_back(static_cast<char>(v)); }
void Put16(std::string& o, std::uint16_t v) {
  Put8(o, static_cast<std::uint8_t>(v >> 8));
  Put8(o, static_cast<std::uint8_t>(v));
}
void Put32(std::string& o, std::uint32_t v) {
  Put16(o, static_cast<std::uint16_t>(v >> 16));
  Put16(o, static_cast<std::uint16_t>(v));
}
void Put64(std::string& o, std::uint64_t v) {
  Put32(o, static_cast<std::uint32_t>(v >> 32));
  Put32(o, static_cast<std::uint32_t>(v));
}
void PutShortStr(std::string& o, const std::string& s) {
  Put8(o, static_cast<std::uint8_t>(s.size()));
  o += s;
}

bool HasProperties(const Publishing& m) {
  return !m.Headers.empty() || !m.ContentType.empty() || !m.ContentEncoding.empty() || m.DeliveryMode != 0 ||
         m.Priority != 0 || !m.CorrelationId.empty() || !m.ReplyTo.empty() || !m.Expiration.empty() ||
         !m.MessageId.empty() || m.Timestamp != 0 || !m.Type.empty() || !m.UserId.empty() || !m.AppId.empty();
}

}  // namespace

bool Channel::EncodePublish(std::string& out, const std::string& exchange, const std::string& key, bool mandatory,
                            bool immediate, const Publishing& msg) const {
  if (HasProperties(msg) || exchange.size() > 255 || key.size() > 255) return false;
  const std::uint16_t ch = impl_->id_;
  constexpr std::uint8_t kFrameEnd = 0xCE;
  // basic.publish: class 60, method 40, reserved short, exchange, routing key, flag bits.
  Put8(out, AMQP_FRAME_METHOD);
  Put16(out, ch);
  Put32(out, static_cast<std::uint32_t>(4 + 2 + 1 + exchange.size() + 1 + key.size() + 1));
  Put16(out, AMQP_BASIC_CLASS);
  Put16(out, 40);
  Put16(out, 0);
  PutShortStr(out, exchange);
  PutShortStr(out, key);
  Put8(out, static_cast<std::uint8_t>((mandatory ? 1 : 0) | (immediate ? 2 : 0)));
  Put8(out, kFrameEnd);
  // Content header: class, weight, body size, no property flags.
  Put8(out, AMQP_FRAME_HEADER);
  Put16(out, ch);
  Put32(out, 14);
  Put16(out, AMQP_BASIC_CLASS);
  Put16(out, 0);
  Put64(out, msg.Body.size());
  Put16(out, 0);
  Put8(out, kFrameEnd);
  const std::size_t chunk = impl_->impl_->frame_max - 8;
  for (std::size_t off = 0; off < msg.Body.size(); off += chunk) {
    const std::size_t n = std::min(chunk, msg.Body.size() - off);
    Put8(out, AMQP_FRAME_BODY);
    Put16(out, ch);
    Put32(out, static_cast<std::uint32_t>(n));
    out.append(msg.Body, off, n);
    Put8(out, kFrameEnd);
  }
  return true;
}

Error Channel::WriteEncoded(std::string_view frames, std::size_t count) {
  return ToError(WithChannel(*impl_, [&](Connection::Impl& i) -> Status {
    // Between library calls the stream is at a frame boundary, so whole
    // frames of our own may go in; the lock keeps them whole.
    while (!frames.empty()) {
      const ssize_t n = ::send(i.fd, frames.data(), frames.size(), MSG_NOSIGNAL);
      if (n > 0) {
        frames.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{i.fd, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);  // the watchdog ends a write that never drains
        continue;
      }
      Error e = Error::New(Sprintf("write: %s", std::strerror(errno)));
      i.Finish(e);
      return Fail(e);
    }
    if (impl_->confirm_) impl_->published_ += count;
    return {};
  }));
}

}  // namespace tools::rabbitmq::amqp
