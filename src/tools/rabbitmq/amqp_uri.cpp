#include <amqp.h>

#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq::amqp {

Result<URI> ParseURI(const std::string& url) {
  std::string buf = url;
  amqp_connection_info info{};
  // The text is never repeated in the error: it holds the password.
  if (amqp_parse_url(buf.data(), &info) != AMQP_STATUS_OK) return Fail(Error::New("invalid broker URL"));
  URI u;
  u.Host = info.host ? info.host : "";
  u.Port = info.port;
  u.User = info.user ? info.user : "";
  u.Password = info.password ? info.password : "";
  u.Vhost = info.vhost ? info.vhost : "";
  // "amqp://host/" names the default virtual host.
  if (u.Vhost.empty()) u.Vhost = "/";
  // librabbitmq keeps the brackets of an IPv6 literal.
  if (u.Host.size() > 2 && u.Host.front() == '[' && u.Host.back() == ']') u.Host = u.Host.substr(1, u.Host.size() - 2);
  return u;
}

}  // namespace tools::rabbitmq::amqp
