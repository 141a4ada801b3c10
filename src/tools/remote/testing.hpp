#pragma once
// Test support for the outbound clients: an in-process HTTP server on a free
// loopback port (the logger double is tools/testing/logger.hpp). Header-only;
// for tests.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

}  // namespace tools::remote::testing
