#pragma once
// The broker consumer side's providers. The wiring registers them; nothing in
// this service asks for them, so no consumer is ever started here.
#include <memory>

#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/router.hpp"
#include "tools/rabbitmq/server.hpp"

namespace api::amqp {

// A router with no groups.
std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter();
// A consumer server on the broker connection with that router and no options.
std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router);

}  // namespace api::amqp
