#pragma once
// Test bodies of the export package's tests, shared with the export handlers'
// tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "internal/export-tools/row_decoder.hpp"
#include "tools/concurrency/context.hpp"
#include "tools/io/io.hpp"

namespace internal::export_tools::testing {

// A body of rows of about 30 KiB each (kRowsPerBatch to a batch), one row per
// read, with the request's end landing where a case puts it. The first read
// gives the column list.
class TimedBody : public ::tools::Reader {
 public:
  static constexpr std::size_t kRowBytes = 30 << 10;
  static constexpr int kRowsPerBatch = static_cast<int>(kRowBatchBytes / kRowBytes) + 1;

  // rows: 0 for an endless body. hold_at: the read that waits for the request
  // to end before it gives its row (0: none). cancel_at: the read that ends the
  // request itself, before giving its row (0: none).
  TimedBody(::tools::Context ctx, std::function<void()> cancel, int rows, int hold_at, int cancel_at)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), rows_(rows), hold_at_(hold_at), cancel_at_(cancel_at) {}

  ::tools::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const int call = ++calls_;
    if (call == cancel_at_) cancel_();
    if (call == hold_at_) {
      Signal(held_);
      std::mutex mu;
      std::condition_variable cv;
      std::stop_callback on_end(ctx_.Token(), [&] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ctx_.Done(); });
    }
    std::string piece;
    if (call == 1) {
      piece = R"([{"name":"text","column_type":"string"}])";
    } else if (rows_ == 0 || call <= rows_ + 1) {
      piece = "[\"" + std::string(kRowBytes, 'a' + call % 26) + "\"]\n";
    } else {
      Signal(ended_);
      return std::size_t{0};
    }
    if (piece.size() > n) throw std::logic_error("read too small for one row");
    piece.copy(buf, piece.size());
    return piece.size();
  }
  // Waits until the body has been read to its end (or until a held read is
  // waiting); false after 30 s.
  bool WaitEnded() { return Wait(ended_); }
  bool WaitHeld() { return Wait(held_); }
  // Reads begun so far.
  int Calls() const { return calls_; }

 private:
  void Signal(bool& flag) {
    std::lock_guard lk(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool Wait(bool& flag) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return flag; });
  }

  ::tools::Context ctx_;
  std::function<void()> cancel_;
  int rows_, hold_at_, cancel_at_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false, held_ = false;
};

}  // namespace internal::export_tools::testing
