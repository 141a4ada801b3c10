/*
 * Carries row batches from producer to consumer through one channel and returns the emptied ones
 * through a second, with the closing error kept beside them under a mutex.
 */
#include "internal/plugin-use-case/export.hpp"

namespace internal::plugin_use_case {
namespace {

// A batch that once held a huge row gives its memory back instead of keeping it
// for the next ones.
constexpr std::size_t kMaxRecycledBytes = 1 << 20;

}  // namespace

// Two spare places cover the batches in hand: with capacity 2, two queued, one being filled and
// one being read make 4.
RowsQueue::RowsQueue(std::size_t capacity) : items_(capacity), free_(capacity + 2) {}

RowBatch RowsQueue::Reuse() {
  if (auto b = free_.TryRecv()) return std::move(*b);
  return RowBatch();
}

::tools::ChanStatus RowsQueue::Send(const ::tools::Context& ctx, RowBatch batch) {
  return items_.Send(ctx, std::move(batch));
}

void RowsQueue::Close(::tools::Error err) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    end_ = std::move(err);
  }
  // Closed only after end_ is stored, so a consumer that sees kClosed finds the error already
  // there.
  items_.Close();
}

std::optional<RowBatch> RowsQueue::Recv(const ::tools::Context& ctx, ::tools::Error* err) {
  ::tools::ChanStatus st;
  auto b = items_.Recv(ctx, &st);
  if (b) return b;
  ::tools::Error end;
  if (st == ::tools::ChanStatus::kClosed) {
    std::lock_guard lk(mu_);
    end = end_;
  } else {
    end = ctx.Err() ? ctx.Err() : ::tools::ErrCanceled;
  }
  if (err != nullptr) *err = std::move(end);
  return std::nullopt;
}

void RowsQueue::Recycle(RowBatch batch) {
  // Tested on capacity because Clear would leave the memory allocated.
  if (batch.Capacity() > kMaxRecycledBytes) return;
  batch.Clear();
  (void)free_.TrySend(std::move(batch));
}

}  // namespace internal::plugin_use_case
