/*
 * Turns topic patterns into a trie with one node per dot-separated word, then walks a routing key
 * down it to collect the handlers of the patterns that match. A group records each pattern and
 * passes it to its own engine; the router owns the groups. Nothing here locks, so bindings must be
 * complete before other threads route.
 */
#include "tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

namespace {

// Split at every "."; an empty text is one empty word.
std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

}  // namespace

void TopicRouterEngine::AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) {
  topicRouterTrieNode* node = &root_;
  for (auto& w : Words(pattern)) {
    // The lookup inserts a null slot for a new word; it is filled at once, because walk
    // dereferences children unchecked.
    auto& child = node->children[w];
    if (!child) {
      child = std::make_unique<topicRouterTrieNode>();
      child->word = w;
    }
    node = child.get();
  }
  // Only the node of a pattern's last word gets handlers; nodes passed on the way keep theirs, or
  // stay empty and add nothing to a match.
  node->bindings = std::move(handlers);
}

std::vector<ControllerFunc> TopicRouterEngine::Route(const std::string& routing_key) const {
  std::vector<ControllerFunc> out;
  walk(root_, Words(routing_key), 0, out);
  return out;
}

void TopicRouterEngine::walk(const topicRouterTrieNode& node, const std::vector<std::string>& words, std::size_t from,
                             std::vector<ControllerFunc>& out) const {
  auto child = [&node](const std::string& w) -> const topicRouterTrieNode* {
    auto it = node.children.find(w);
    return it == node.children.end() ? nullptr : it->second.get();
  };
  if (from < words.size()) {
    // "#" tries every split, including taking no word and taking all the rest. For "a.#" and key
    // "a.b", i=1 leaves "b" unmatched and adds nothing; i=2 reaches the end and adds the handlers.
    // Two "#" in one pattern can match by several splits, which repeats its handlers.
    if (const auto* hash = child("#"))
      for (std::size_t i = from; i <= words.size(); ++i) walk(*hash, words, i, out);
    if (const auto* star = child("*")) walk(*star, words, from + 1, out);
    if (const auto* lit = child(words[from])) walk(*lit, words, from + 1, out);
    return;
  }
  // With the words used up, a trailing "#" still matches zero words: key "a" reaches "a.#", whose
  // handlers come before those of "a".
  if (const auto* hash = child("#")) walk(*hash, words, from, out);
  out.insert(out.end(), node.bindings.begin(), node.bindings.end());
}

GroupOption GroupWithWorkers(int workers) {
  return [workers](RouterGroup& g) { g.workers_ = workers; };
}

RouterGroup::RouterGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos, ConsumerParams consumer)
    : engine_(std::make_unique<TopicRouterEngine>()),
      exchangeParams_(std::move(exchange)),
      queueParams_(std::move(queue)),
      qos_(qos),
      queueConsumerParams_(std::move(consumer)) {}

RouterGroup& RouterGroup::Route(const std::string& pattern, std::vector<ControllerFunc> handlers) {
  bindings_.push_back(pattern);
  engine_->AddBinding(pattern, std::move(handlers));
  return *this;
}

RouterGroup& Router::Group(QueueParams queue, ExchangeParams exchange, QualityOfService qos, ConsumerParams consumer,
                           std::initializer_list<GroupOption> options) {
  auto g = std::make_unique<RouterGroup>(std::move(queue), std::move(exchange), qos, std::move(consumer));
  for (const auto& opt : options) opt(*g);
  // The vector holds pointers, so its growth moves no group.
  queuesGroups_.push_back(std::move(g));
  return *queuesGroups_.back();
}

}  // namespace tools::rabbitmq
