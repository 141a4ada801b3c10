// The log collector's side of the shipping benchmarks: reads every message of
// one queue (bound to "logstash" beforehand by `log_collector bind`), until none
// has come for a while, and checks that every log line of the given files that
// carries `marker` arrived at least once.
//
//   log_collector bind  URL QUEUE                 declare QUEUE (durable, lazy) and bind it
//   log_collector check URL QUEUE MARKER FILE...  consume QUEUE and compare with FILEs
//
// Prints "expected N, arrived M (D duplicates), missing K" and exits 1 when a
// line is missing.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <unordered_map>

#include "tools/rabbitmq/amqp.hpp"

namespace amqp = tools::rabbitmq::amqp;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: log_collector bind URL QUEUE | check URL QUEUE MARKER FILE...\n");
    return 2;
  }
  const std::string cmd = argv[1], url = argv[2], queue = argv[3];
  auto conn = amqp::Connection::Dial(tools::Context(), url);
  if (!conn) {
    std::fprintf(stderr, "log_collector: %s\n", conn.error().What().c_str());
    return 2;
  }
  auto ch = (*conn)->OpenChannel();
  if (!ch) {
    std::fprintf(stderr, "log_collector: %s\n", ch.error().What().c_str());
    return 2;
  }
  if (cmd == "bind") {
    if ((*ch)->ExchangeDeclare({"logstash", "topic"})) return 2;
    auto q = (*ch)->QueueDeclare({queue, true, false, false, false, {{"x-queue-mode", std::string("lazy")}}});
    if (!q || (*ch)->QueueBind(queue, "logstash.#", "logstash", {})) return 2;
    return 0;
  }
  if (cmd != "check" || argc < 6) return 2;
  const std::string marker = argv[4];
  std::unordered_map<std::string, int> arrived;
  std::size_t messages = 0;
  if ((*ch)->Qos(1000, 0, false)) return 2;
  auto consumer = (*ch)->Consume({queue, "", true});
  if (!consumer) return 2;
  for (;;) {
    auto [ctx, cancel] = tools::WithTimeout(tools::Context(), 5s);
    auto d = consumer->Deliveries->Recv(ctx);
    if (!d) break;
    ++messages;
    ++arrived[d->Body];
  }
  // Lines may repeat (two requests logged in the same millisecond): compare
  // counts, not sets.
  std::unordered_map<std::string, int> wanted;
  std::size_t expected = 0, missing = 0, duplicates = 0;
  for (int i = 5; i < argc; ++i) {
    std::ifstream in(argv[i]);
    for (std::string line; std::getline(in, line);) {
      if (line.find(marker) == std::string::npos) continue;
      ++expected;
      ++wanted[line + "\n"];
    }
  }
  for (const auto& [line, n] : wanted) {
    auto it = arrived.find(line);
    const int got = it == arrived.end() ? 0 : it->second;
    if (got < n) {
      if (missing == 0) std::cerr << "missing: " << line;
      missing += static_cast<std::size_t>(n - got);
    } else {
      duplicates += static_cast<std::size_t>(got - n);
    }
  }
  std::printf("expected %zu, arrived %zu (%zu duplicates), missing %zu\n", expected, messages, duplicates, missing);
  return missing == 0 ? 0 : 1;
}
