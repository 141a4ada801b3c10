#pragma once
// The consumer server: declares and binds the router's groups on the shared
// Connection, consumes each group's queue with `workers` channels (one worker
// thread each, so one channel's deliveries are handled one after another),
// routes every delivery to the handlers whose patterns match its routing key,
// and starts over on new channels after a reconnect.
//
// ListenAndServe runs in the caller's thread; Shutdown may be called from any
// other. The server owns its worker threads and joins them.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/concurrency/context.hpp"
#include "tools/errors/error.hpp"
#include "tools/json/codec.hpp"
#include "tools/logging/logger.hpp"
#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/connection.hpp"
#include "tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

// One delivery with its handler chain. Handlers run in the worker's thread.
class DeliveryContext {
 public:
  DeliveryContext(tools::Context ctx, amqp::Delivery delivery, std::shared_ptr<amqp::Channel> channel,
                  std::vector<ControllerFunc> handlers, tools::ContextLogger* logger);

  // Runs the remaining handlers; stops after a handler that nacked. A handler
  // may call Next itself to run the rest of the chain before it goes on.
  void Next();
  // Decodes the body as JSON into target.
  template <class T>
  [[nodiscard]] Error BindJSON(T& target) const {
    auto v = tools::json::Unmarshal<T>(Delivery.Body);
    if (!v) return Wrap(v.error(), "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    target = std::move(*v);
    return {};
  }
  // Acknowledges this delivery alone; true when it is (or already was) acked.
  bool Ack();
  // Rejects this delivery alone; false when it was already acked or nacked.
  bool Nack(bool requeue, const Error& reason);

  // The request-context operations, answered from the server's context.
  std::optional<tools::Context::Clock::time_point> Deadline() const { return Context.Deadline(); }
  bool Done() const { return Context.Done(); }
  Error Err() const { return Context.Err(); }
  const std::any* Value(std::string_view key) const { return Context.Value(key); }

  tools::Context Context;
  amqp::Delivery Delivery;
  std::shared_ptr<amqp::Channel> Channel;
  bool Acked = false;
  bool Nacked = false;

 private:
  std::vector<ControllerFunc> handlers_;
  // Widened from the protocol's 8 bits so that any number of matches runs.
  int index_ = -1;
  tools::ContextLogger* logger_;
};

class Server;
using ServerOption = std::function<void(Server&)>;
ServerOption ServerWithLogger(tools::ContextLogger* logger);

class Server {
 public:
  static std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                           std::initializer_list<ServerOption> options = {});
  // Joins every worker (their delivery streams end with their channels).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the connection is closed for good (no error, or its error
  // wrapped), a reconnect gives up, a binding or consume step fails, or ctx
  // ends (its error).
  [[nodiscard]] Error ListenAndServe(const tools::Context& ctx);
  // Cancels the consumers, waits for the workers (or ctx: "tools rabbitmq
  // Server Shutdown interrupted") and closes the connection in both cases.
  [[nodiscard]] Error Shutdown(const tools::Context& ctx);

  // Channels opened since the last (re)start, per group.
  std::size_t ChannelCount() const;

 private:
  friend ServerOption ServerWithLogger(tools::ContextLogger* logger);
  Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router);

  struct Consuming {
    std::shared_ptr<amqp::Channel> channel;
    std::string tag;  // the consumer tag, once consuming
  };

  [[nodiscard]] Error bindGroup(const RouterGroup& group);
  Result<std::shared_ptr<amqp::Channel>> newChannel();
  void worker(const tools::Context& ctx, const RouterGroup& group, std::shared_ptr<amqp::Channel> channel,
              std::shared_ptr<tools::Channel<amqp::Delivery>> deliveries);
  void removeActiveChannelsAfterReconnect();
  void reapWorkers();

  std::shared_ptr<Connection> Conn;
  std::shared_ptr<Router> router_;
  tools::ContextLogger* logger_;

  mutable std::mutex mu_;  // guards the channel map and the worker bookkeeping
  std::condition_variable workersDone_;
  std::map<const RouterGroup*, std::vector<Consuming>> routerGroupChannels_;
  int running_ = 0;  // the wait group: workers still running
  std::vector<std::thread> workers_;
  std::vector<std::thread::id> finished_;
};

}  // namespace tools::rabbitmq
