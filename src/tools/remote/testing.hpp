#pragma once
// Test support for the outbound clients: an in-process HTTP server on a free
// loopback port and a logger that records its lines. Header-only; for tests.

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/logger.hpp"
#include "tools/web/router.hpp"
#include "tools/web/server.hpp"

namespace tools::remote::testing {

// Fill `router`, then Start(); stopped on destruction. Handlers that stall
// must watch their request context, which ends when the client hangs up.
class FakeServer {
 public:
  FakeServer() = default;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() { Stop(); }

  // Serves `router`, or `handler` when one is set.
  void Start() {
    web::ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.port = 0;
    server_ = std::make_unique<web::Server>(opts, [this](web::Request& r, web::ResponseWriter& w, const Context& c) {
      if (handler)
        handler(r, w, c);
      else
        router.ServeHTTP(r, w, c);
    });
    serve_ = std::thread([this] { (void)server_->ListenAndServe(Context::Background()); });
    server_->WaitListening(Context::Background());
  }

  void Stop() {
    if (!server_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    (void)server_->Shutdown(ctx);
    cancel();
    serve_.join();
    server_.reset();
  }

  std::uint16_t Port() const { return server_->BoundPort(); }
  // "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  web::Router router;
  web::Server::Handler handler;

 private:
  std::unique_ptr<web::Server> server_;
  std::thread serve_;
};

// Records every line with its level and context. Thread-safe.
class RecordingLogger final : public ContextLogger {
 public:
  // Lines handed to the log relay are written before the logger goes away.
  ~RecordingLogger() override { LogRelay::Global().Flush(); }
  struct Line {
    Level level;
    std::string message;
    Context ctx;
  };

  void LogWithCtx(const Context& ctx, Level level, std::string message) override {
    std::lock_guard lk(mu_);
    lines_.push_back(Line{level, std::move(message), ctx});
  }

  std::vector<Line> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.message);
    return out;
  }
  // Waits up to `timeout` until at least n lines contain `part` (lines the
  // backoff hands to the log relay arrive a little later).
  bool WaitForCount(std::string_view part, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(2)) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (Count(part) < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Lines whose message contains `part`.
  std::size_t Count(std::string_view part) const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.message.find(part) != std::string::npos;
    }));
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace tools::remote::testing
