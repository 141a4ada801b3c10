#include "tools/logging/hooks/shipper.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tools::logging::hooks {

namespace {
// The shipper looks for new records and news from the sink this often. Waking
// it for every record (or every confirm) would cost the logging threads a
// futex call and a context switch per record, more than all the rest of
// shipping; a record waits at most this long instead, and the confirm window
// holds far more than a tick's worth of records.
constexpr auto kTick = std::chrono::milliseconds(10);
// ...unless this many bytes are queued: then the logging thread wakes it.
constexpr std::size_t kWakeBytes = 256u << 10;
}  // namespace

ShippingStats& ShippingStats::Global() {
  static ShippingStats stats;
  return stats;
}

Shipper::Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink, Options options)
    : dir_(spool->Dir()), sink_(std::move(sink)), opts_(std::move(options)), spool_(std::move(spool)) {
  send_ = spool_->Checkpoint();
  opts_.stats->disk_bytes.store(spool_->PendingBytes());
  thread_ = std::thread([this] { Run(); });
}

Shipper::~Shipper() { Stop(); }

void Shipper::Enqueue(std::string record) {
  bool notify = false;
  bool full = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      opts_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    full = queue_bytes_ + record.size() > opts_.max_memory_bytes && !queue_.empty();
    if (!full) {
      queue_bytes_ += record.size();
      queue_.push_back(std::move(record));
      opts_.stats->memory_bytes.store(queue_bytes_, std::memory_order_relaxed);
      notify = sleeping_ && queue_bytes_ >= kWakeBytes;
      if (notify) sleeping_ = false;
    }
  }
  if (full) {
    // The queue is full (the shipper is behind, or busy writing to a slow
    // broker): the queue and this record go to the spool in order, here.
    std::lock_guard spool_lock(spool_mu_);
    std::vector<std::string> batch;
    SpillLocked(batch, &record);
    notify = true;
  }
  if (notify) cv_.notify_one();
}

void Shipper::EnqueueDurable(std::string record) {
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      opts_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  std::lock_guard spool_lock(spool_mu_);
  std::vector<std::string> batch;
  SpillLocked(batch, &record);
}

void Shipper::SpillLocked(std::vector<std::string>& batch, std::string* extra) {
  batch.clear();
  {
    // A swap, so that logging threads wait for no copy; the queue keeps the
    // batch's old capacity.
    std::lock_guard lk(mu_);
    batch.swap(queue_);
    queue_bytes_ = 0;
    opts_.stats->memory_bytes.store(0, std::memory_order_relaxed);
  }
  if (extra) batch.push_back(std::move(*extra));
  if (batch.empty()) return;
  auto dropped = spool_->Append(batch);
  if (!dropped) {
    // The spool cannot be written (a full disk): the batch goes back to the
    // head of the memory queue and waits there for the next pass, within the
    // queue's bound; what does not fit, the oldest first, is dropped.
    spool_error_ = dropped.error();
    std::lock_guard lk(mu_);
    std::size_t bytes = queue_bytes_;
    for (const auto& r : batch) bytes += r.size();
    std::size_t first = 0;
    while (first < batch.size() && bytes > opts_.max_memory_bytes) bytes -= batch[first++].size();
    if (first > 0) {
      unreported_drops_ += first;
      opts_.stats->dropped.fetch_add(first, std::memory_order_relaxed);
    }
    queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(first)),
                  std::make_move_iterator(batch.end()));
    queue_bytes_ = bytes;
    opts_.stats->memory_bytes.store(bytes, std::memory_order_relaxed);
    batch.clear();
    return;
  }
  spool_error_ = {};
  if (*dropped > 0) {
    unreported_drops_ += *dropped;
    opts_.stats->dropped.fetch_add(*dropped, std::memory_order_relaxed);
  }
  opts_.stats->disk_bytes.store(spool_->PendingBytes(), std::memory_order_relaxed);
  batch.clear();
}

bool Shipper::Publish() {
  // One pass offers at most this many, so that spilling, the checkpoint and a
  // stop come round even when the broker confirms as fast as records are read.
  constexpr std::size_t kMaxPerPass = 8192;
  std::size_t offered = 0;
  for (;;) {
    if (offered >= kMaxPerPass) return true;
    if (offer_head_ == offer_.size()) {
      offer_.clear();
      offer_next_.clear();
      offer_head_ = 0;
      std::vector<Spool::Record> records;
      {
        std::lock_guard lk(spool_mu_);
        // Past the bound the spool may have dropped what send_ pointed at.
        send_ = std::max(send_, spool_->Begin());
        auto next = spool_->Read(send_, opts_.batch_bytes, records);
        if (!next) return false;  // an unreadable spool: tried again on the next pass
        send_ = *next;
      }
      if (records.empty()) return false;
      for (auto& r : records) {
        offer_.push_back(std::move(r.body));
        offer_next_.push_back(r.next);
      }
    }
    const std::size_t n = sink_->Offer(std::span(offer_).subspan(offer_head_));
    if (n == 0) return false;  // no room or no connection: offered again on the next pass
    for (std::size_t i = 0; i < n; ++i) inflight_.emplace_back(++taken_, offer_next_[offer_head_ + i]);
    offer_head_ += n;
    offered += n;
  }
}

void Shipper::Run() {
  ::pthread_setname_np(::pthread_self(), "log-shipper");
  auto last_checkpoint = std::chrono::steady_clock::now();
  bool stopping = false;
  bool more = false;  // the last pass stopped at its cap, not for want of records or room
  std::vector<std::string> batch;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // A pass every tick, or at once for a full queue, a stop or more to offer.
      auto ready = [&] { return (stop_ && !stopping) || queue_bytes_ >= kWakeBytes || more; };
      if (!ready()) {
        sleeping_ = true;
        cv_.wait_for(lk, kTick, ready);
        sleeping_ = false;
      }
      stopping = stop_;
    }
    std::uint64_t drops = 0;
    Error spool_error;
    {
      std::lock_guard spool_lock(spool_mu_);
      SpillLocked(batch, nullptr);
      // Confirmed records move the checkpoint.
      const std::uint64_t confirmed = sink_->ConfirmedThrough();
      Spool::Position upto = spool_->Checkpoint();
      std::uint64_t shipped = 0;
      while (!inflight_.empty() && inflight_.front().first <= confirmed) {
        upto = std::max(upto, inflight_.front().second);
        inflight_.pop_front();
        ++shipped;
      }
      if (shipped > 0) opts_.stats->shipped.fetch_add(shipped, std::memory_order_relaxed);
      const auto now = std::chrono::steady_clock::now();
      const bool write = stopping || now - last_checkpoint >= opts_.checkpoint_every;
      if (write) last_checkpoint = now;
      (void)spool_->Confirm(upto, write);  // a checkpoint not written now is written on a later pass or at the end
      opts_.stats->disk_bytes.store(spool_->PendingBytes(), std::memory_order_relaxed);
      drops = std::exchange(unreported_drops_, 0);
      spool_error = spool_error_;
    }
    if (drops > 0 && opts_.on_drop) opts_.on_drop(drops, spool_error);

    const bool up = sink_->Up();
    const bool gone = sink_->Gone();
    opts_.stats->up.store(up, std::memory_order_relaxed);
    more = false;
    if (gone) {
      // Nothing taken will be confirmed now: it stays in the spool, after the
      // checkpoint, for the next run.
      inflight_.clear();
      offer_.clear();
      offer_next_.clear();
      offer_head_ = 0;
    } else if (up) {
      more = Publish();
    }

    if (stopping) {
      std::lock_guard lk(spool_mu_);
      const bool drained = inflight_.empty() && offer_head_ == offer_.size() && send_ >= spool_->End();
      if (drained || !up || gone || std::chrono::steady_clock::now() >= drain_until_) break;
    }
  }
  std::lock_guard spool_lock(spool_mu_);
  (void)spool_->Confirm(spool_->Checkpoint(), true);  // best effort: a lagging checkpoint only resends
  opts_.stats->up.store(false, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  // Left in memory only when the spool could not be written to the end.
  opts_.stats->dropped.fetch_add(queue_.size(), std::memory_order_relaxed);
}

void Shipper::Stop(std::chrono::milliseconds drain) {
  {
    std::lock_guard lk(mu_);
    if (!stop_) {
      stop_ = true;
      drain_until_ = std::chrono::steady_clock::now() + drain;
    }
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tools::logging::hooks
