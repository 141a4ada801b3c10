#pragma once
// A configurable stand-in for a plugin's use case, for the handler tests.
// Header-only and for tests only: no library of the service includes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/plugin-use-case/interface.hpp"

namespace internal::plugin_use_case::testing {

// Answers the connection check with `check`, the column and info requests with
// `columns` and `info`, and plays each load on a thread of its own: `chunks` in
// order, then `fail` when set. With `repeat`, the chunks are played over and
// over instead, until the consumer stops taking them. A producer stops as soon
// as a hand-over fails (the request ended). Set the fields before the first
// call; the producers are joined on destruction.
class FakeUseCase : public Interface {
 public:
  ~FakeUseCase() override {
    std::lock_guard lk(mu_);
    for (auto& p : producers_) p.join();
  }

  tools::Error CheckConnection(const tools::Context&, const pc::ConnectRequest&) override { return check; }
  tools::Result<pc::GetColumnsResponse> GetColumns(const tools::Context&, const pc::GetColumnsRequest&) override {
    return columns;
  }
  pc::InfoResponse Info(const tools::Context&) override { return info; }
  LoadStreams LoadData(const tools::Context& ctx, pc::LoadDataRequest req) override {
    LoadStreams s{std::make_shared<tools::Channel<pc::DataChunk>>(), std::make_shared<tools::Channel<tools::Error>>()};
    last_limit = req.Limit;
    std::lock_guard lk(mu_);
    producers_.emplace_back([this, s, ctx] { Play(ctx, s); });
    return s;
  }

  tools::Error check;
  pc::GetColumnsResponse columns;
  pc::InfoResponse info;
  std::vector<pc::DataChunk> chunks;
  tools::Error fail;
  bool repeat = false;

  std::atomic<std::int64_t> last_limit{0};  // the limit of the latest load
  std::atomic<bool> ended{false};  // a producer has finished

 private:
  void Play(const tools::Context& ctx, const LoadStreams& s) {
    do {
      for (auto c : chunks) {
        if (s.data->Send(ctx, std::move(c)) != tools::ChanStatus::kOk) {
          ended = true;
          return;
        }
      }
    } while (repeat && !chunks.empty());
    if (fail) (void)s.errors->Send(ctx, fail);  // not taken when the request ended first: nothing to do
    ended = true;
  }

  std::mutex mu_;
  std::vector<std::thread> producers_;  // guarded by mu_
};

}  // namespace internal::plugin_use_case::testing
