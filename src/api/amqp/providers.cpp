/*
 * Builds the consumer's two objects, a default router and a server, handing the caller's shared
 * pointers for connection and router on to NewServer.
 */
#include "api/amqp/providers.hpp"

namespace api::amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter() { return std::make_shared<tools::rabbitmq::Router>(); }

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router) {
  return tools::rabbitmq::Server::NewServer(std::move(conn), std::move(router));
}

}  // namespace api::amqp
