#pragma once
// The consumer side's routing: a Router holds groups of consumers (one queue
// bound to one exchange with topic patterns, a handler chain per pattern), and
// each group's engine matches routing keys to handlers with a topic trie:
// "*" matches exactly one word, "#" zero or more.
//
// Groups and bindings are added before serving and only read while serving.
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/rabbitmq/amqp.hpp"
#include "tools/rabbitmq/publisher.hpp"

namespace tools::rabbitmq {

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Binds the handlers to the pattern, replacing those of an identical pattern.
  virtual void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) = 0;
  // Every matching pattern's handlers, in the order the trie reaches them; the
  // same handlers may appear more than once. Empty when nothing matches.
  virtual std::vector<ControllerFunc> Route(const std::string& routing_key) const = 0;
};

class TopicRouterEngine final : public RouterEngine {
 public:
  void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(const std::string& routing_key) const override;

 private:
  struct topicRouterTrieNode {
    std::string word;
    std::map<std::string, std::unique_ptr<topicRouterTrieNode>> children;
    std::vector<ControllerFunc> bindings;
  };
  void walk(const topicRouterTrieNode& node, const std::vector<std::string>& words, std::size_t from,
            std::vector<ControllerFunc>& out) const;
  topicRouterTrieNode root_;
};

struct ConsumerParams {
  std::string ConsumerName;  // the consumer tag
  bool AutoAck = false;
  amqp::Table ConsumerArgs{};
};

class RouterGroup;
using GroupOption = std::function<void(RouterGroup&)>;
// Channels (each with one consuming worker) of the group; default 1.
GroupOption GroupWithWorkers(int workers);

class RouterGroup {
 public:
  RouterGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos, ConsumerParams consumer);
  // Adds a binding pattern with its handler chain; returns the group for chaining.
  RouterGroup& Route(const std::string& pattern, std::vector<ControllerFunc> handlers);
  template <class... H>
  RouterGroup& Route(const std::string& pattern, H... handlers) {
    return Route(pattern, std::vector<ControllerFunc>{ControllerFunc(std::move(handlers))...});
  }

  const RouterEngine& Engine() const { return *engine_; }
  const ExchangeParams& Exchange() const { return exchangeParams_; }
  const QueueParams& Queue() const { return queueParams_; }
  const QualityOfService& Qos() const { return qos_; }
  const ConsumerParams& Consumer() const { return queueConsumerParams_; }
  int Workers() const { return workers_; }
  const std::vector<std::string>& Bindings() const { return bindings_; }

 private:
  friend GroupOption GroupWithWorkers(int workers);
  std::unique_ptr<RouterEngine> engine_;
  ExchangeParams exchangeParams_;
  QueueParams queueParams_;
  QualityOfService qos_;
  ConsumerParams queueConsumerParams_;
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

class Router {
 public:
  // Adds a group (a new topic engine, one worker, no bindings), applies the
  // options in order and returns it; the reference stays valid.
  RouterGroup& Group(QueueParams queue, ExchangeParams exchange, QualityOfService qos, ConsumerParams consumer,
                     std::initializer_list<GroupOption> options = {});
  const std::vector<std::unique_ptr<RouterGroup>>& Groups() const { return queuesGroups_; }

 private:
  std::vector<std::unique_ptr<RouterGroup>> queuesGroups_;
};

}  // namespace tools::rabbitmq
