#include "tools/logging/hooks/shipper.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tools/text/format.hpp"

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

std::size_t SizeOf(const std::vector<std::string>& records, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += records[i].size();
  return n;
}
}  // namespace

ShippingStats& ShippingStats::Global() {
  static ShippingStats stats;
  return stats;
}

Shipper::Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink, Options options)
    : dir_(spool ? spool->Dir() : std::filesystem::path()),
      sink_(std::move(sink)),
      opts_(std::move(options)),
      wake_bytes_(std::clamp<std::size_t>(opts_.max_memory_bytes / 4, 1, kWakeBytes)),
      spool_(std::move(spool)) {
  if (spool_) {
    send_ = spool_->Checkpoint();
    opts_.stats->disk_bytes.store(spool_->PendingBytes());
  }
  thread_ = std::thread([this] { Run(); });
}

Shipper::~Shipper() { Stop(); }

void Shipper::Enqueue(std::string record) {
  bool notify = false;
  {
    std::lock_guard lk(mu_);
    if (stop_) {
      opts_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const std::size_t held = held_bytes_.load(std::memory_order_relaxed);
    int dropped = -1;
    if (record.size() > Spool::kMaxRecordBytes) {
      dropped = kTooLarge;
    } else if (queue_bytes_ + held + record.size() > opts_.max_memory_bytes && (!queue_.empty() || held > 0)) {
      // Memory is full: the shipper is behind, or the spool cannot be
      // written and the sink takes nothing. Dropping is all that keeps the
      // caller from waiting.
      dropped = kMemoryFull;
    }
    if (dropped >= 0) {
      // Counted here, reported by the shipper on its next tick (no wake-up:
      // that would cost every dropped record a futex call).
      drops_[dropped].count += 1;
      opts_.stats->dropped.fetch_add(1, std::memory_order_relaxed);
    } else {
      queue_bytes_ += record.size();
      queue_.push_back(std::move(record));
      opts_.stats->memory_bytes.store(queue_bytes_ + held, std::memory_order_relaxed);
      notify = sleeping_ && queue_bytes_ >= wake_bytes_;
    }
    if (notify) sleeping_ = false;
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
  {
    std::lock_guard spool_lock(spool_mu_);
    SpillLocked(&record, true, std::chrono::steady_clock::now());
  }
  cv_.notify_one();
}

void Shipper::LookForLeftSpools() {
  {
    std::lock_guard lk(mu_);
    adopt_now_ = true;
  }
  cv_.notify_one();
}

void Shipper::AddDrops(Cause cause, std::uint64_t n, Error why) {
  if (n == 0) return;
  opts_.stats->dropped.fetch_add(n, std::memory_order_relaxed);
  std::lock_guard lk(mu_);
  drops_[cause].count += n;
  if (why) drops_[cause].why = std::move(why);
}

void Shipper::SpillLocked(std::string* extra, bool try_spool, std::chrono::steady_clock::time_point now) {
  batch_.clear();
  {
    // A swap, so that logging threads wait for no copy; the queue keeps the
    // batch's old capacity.
    std::lock_guard lk(mu_);
    batch_.swap(queue_);
    queue_bytes_ = 0;
  }
  if (extra) {
    if (extra->size() > Spool::kMaxRecordBytes) {
      AddDrops(kTooLarge, 1, {});
    } else {
      batch_.push_back(std::move(*extra));
    }
  }
  auto hold = [&](std::vector<std::string>& from, std::size_t first) {
    held_bytes_.fetch_add(SizeOf(from, first, from.size()), std::memory_order_relaxed);
    held_.insert(held_.end(), std::make_move_iterator(from.begin() + static_cast<std::ptrdiff_t>(first)),
                 std::make_move_iterator(from.end()));
  };
  if (!spool_ || (spool_error_ && !try_spool)) {
    hold(batch_, 0);
    batch_.clear();
    return;
  }
  // What memory holds goes first: it came before the queue.
  std::vector<std::string>& source = held_.empty() ? batch_ : held_;
  if (!held_.empty()) hold(batch_, 0);
  if (source.empty()) return;
  Spool::Appended out;
  Error err;
  if (spool_error_) {
    // The disk was full a moment ago: one small write tells whether it still is.
    err = spool_->Append(std::span(source).first(1), out);
    if (!err && source.size() > 1) {
      Spool::Appended rest;
      err = spool_->Append(std::span(source).subspan(1), rest);
      out.records += rest.records;
      out.too_large += rest.too_large;
      out.evicted += rest.evicted;
    }
  } else {
    err = spool_->Append(source, out);
  }
  if (out.evicted > 0)
    AddDrops(kBound, out.evicted,
             Error::New(Sprintf("the spool %s holds at most %d bytes", dir_.string(), spool_->GetLimits().max_bytes)));
  if (out.too_large > 0) AddDrops(kTooLarge, out.too_large, {});
  // Only the records the spool did not take stay in memory, so that none is
  // written twice.
  if (&source == &held_) {
    held_bytes_.fetch_sub(SizeOf(held_, 0, out.records), std::memory_order_relaxed);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out.records));
  } else {
    hold(batch_, out.records);
  }
  batch_.clear();
  if (err) {
    spool_error_ = err;
    retry_at_ = now + opts_.spool_retry_every;
  } else {
    spool_error_ = {};
  }
}

bool Shipper::RefillOwn() {
  std::lock_guard lk(spool_mu_);
  Spool::Position end;
  if (spool_) {
    // Past the bound the spool may have dropped what send_ pointed at.
    send_ = std::max(send_, spool_->Begin());
    std::vector<Spool::Record> records;
    auto next = spool_->Read(send_, opts_.batch_bytes, records);
    if (!next) return false;  // an unreadable spool: tried again on the next pass
    send_ = *next;
    if (!records.empty()) {
      for (auto& r : records) {
        offer_bytes_.push_back(r.body.size());
        offer_.push_back(std::move(r.body));
        offer_next_.push_back(r.next);
      }
      offer_source_ = kFromSpool;
      return true;
    }
    end = spool_->End();
    if (send_ < end) return false;
  }
  if (held_.empty()) return false;
  // Everything in the spool has been offered: memory comes next. Confirming
  // one of these confirms the spool to its end as it was.
  std::size_t bytes = 0;
  std::size_t n = 0;
  for (; n < held_.size() && (n == 0 || bytes < opts_.batch_bytes); ++n) {
    bytes += held_[n].size();
    offer_bytes_.push_back(held_[n].size());
    offer_.push_back(std::move(held_[n]));
    offer_next_.push_back(end);
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  offer_source_ = kFromMemory;
  return true;
}

bool Shipper::RefillAdopted() {
  for (auto& a : adopted_) {
    a.send = std::max(a.send, a.spool->Begin());
    if (a.send >= a.spool->End()) continue;
    std::vector<Spool::Record> records;
    auto next = a.spool->Read(a.send, opts_.batch_bytes, records);
    if (!next) continue;  // tried again on the next pass
    a.send = *next;
    if (records.empty()) continue;
    for (auto& r : records) {
      offer_bytes_.push_back(r.body.size());
      offer_.push_back(std::move(r.body));
      offer_next_.push_back(r.next);
    }
    offer_source_ = a.id;
    return true;
  }
  return false;
}

bool Shipper::Refill(bool stopping) {
  // This process's records and the folders taken over take turns, a batch
  // at a time; each keeps its own order. A stop ships only the own.
  for (int i = 0; i < 2; ++i) {
    const bool own = own_turn_;
    own_turn_ = !own_turn_;
    if (own ? RefillOwn() : (!stopping && RefillAdopted())) return true;
  }
  return false;
}

bool Shipper::Publish(bool stopping) {
  // One pass offers at most this many, so that spilling, the checkpoint and a
  // stop come round even when the broker confirms as fast as records are read.
  constexpr std::size_t kMaxPerPass = 8192;
  std::size_t offered = 0;
  for (;;) {
    if (offered >= kMaxPerPass) return true;
    if (offer_head_ == offer_.size()) {
      offer_.clear();
      offer_next_.clear();
      offer_bytes_.clear();
      offer_head_ = 0;
      if (!Refill(stopping)) return false;
    }
    const std::size_t n = sink_->Offer(std::span(offer_).subspan(offer_head_));
    if (n == 0) return false;  // no room or no connection: offered again on the next pass
    std::size_t from_memory = 0;
    for (std::size_t i = 0; i < n; ++i) {
      inflight_.push_back({++taken_, offer_source_, offer_next_[offer_head_ + i]});
      if (offer_source_ == kFromMemory) from_memory += offer_bytes_[offer_head_ + i];
    }
    // Now the sink's to hold, within its own bound.
    if (from_memory > 0) held_bytes_.fetch_sub(from_memory, std::memory_order_relaxed);
    offer_head_ += n;
    offered += n;
  }
}

void Shipper::ConfirmLocked(bool write_checkpoint) {
  const std::uint64_t confirmed = sink_->ConfirmedThrough();
  Spool::Position own = spool_ ? spool_->Checkpoint() : Spool::Position{};
  std::uint64_t shipped = 0;
  while (!inflight_.empty() && inflight_.front().number <= confirmed) {
    const InFlight& f = inflight_.front();
    if (f.source < kFirstAdopted) {
      own = std::max(own, f.next);
    } else {
      for (auto& a : adopted_)
        if (a.id == f.source) a.upto = std::max(a.upto, f.next);
    }
    inflight_.pop_front();
    ++shipped;
  }
  if (shipped > 0) opts_.stats->shipped.fetch_add(shipped, std::memory_order_relaxed);
  // A checkpoint not written now is written on a later pass or at the end.
  if (spool_) (void)spool_->Confirm(own, write_checkpoint);
  for (auto& a : adopted_) (void)a.spool->Confirm(a.upto, write_checkpoint);  // as above
}

void Shipper::FinishAdopted() {
  for (auto it = adopted_.begin(); it != adopted_.end();) {
    Spool& s = *it->spool;
    if (s.PendingBytes() > 0) {
      ++it;
      continue;
    }
    const std::filesystem::path dir = s.Dir();
    // Checkpoint first: a folder that cannot be deleted whole is not shipped
    // again by whoever opens it next.
    (void)s.Confirm(s.Checkpoint(), true);  // best effort: a lagging checkpoint only resends
    if (Error err = Spool::Discard(std::move(it->spool)); err && opts_.on_adopt) opts_.on_adopt(dir, 0, err);
    it = adopted_.erase(it);
  }
}

void Shipper::Adopt() {
  for (const auto& dir : Spool::Folders(opts_.adopt_base)) {
    if (dir == dir_ ||
        std::any_of(adopted_.begin(), adopted_.end(), [&](const Adopted& a) { return a.spool->Dir() == dir; }))
      continue;
    // A folder some live process holds (this one's own included) is skipped.
    auto spool = Spool::OpenExisting(dir, Spool::Limits{});
    if (!spool) {
      if (!Is(spool.error(), kSpoolHeld) && unopenable_.insert(dir).second && opts_.on_adopt)
        opts_.on_adopt(dir, 0, spool.error());
      continue;
    }
    unopenable_.erase(dir);
    const std::uint64_t bytes = (*spool)->PendingBytes();
    if (bytes == 0) {
      if (Error err = Spool::Discard(std::move(*spool)); err && opts_.on_adopt) opts_.on_adopt(dir, 0, err);
      continue;
    }
    Adopted a;
    a.id = next_adopted_id_++;
    a.send = a.upto = (*spool)->Checkpoint();
    a.spool = std::move(*spool);
    adopted_.push_back(std::move(a));
    if (opts_.on_adopt) opts_.on_adopt(dir, bytes, {});
  }
}

std::uint64_t Shipper::ForgetInFlightLocked() {
  std::uint64_t lost = 0;
  for (const auto& f : inflight_)
    if (f.source == kFromMemory) ++lost;
  inflight_.clear();
  if (offer_source_ == kFromMemory && offer_head_ < offer_.size()) {
    // Not taken: still this process's to ship, ahead of what memory holds.
    held_.insert(held_.begin(), std::make_move_iterator(offer_.begin() + static_cast<std::ptrdiff_t>(offer_head_)),
                 std::make_move_iterator(offer_.end()));
  }
  offer_.clear();
  offer_next_.clear();
  offer_bytes_.clear();
  offer_head_ = 0;
  return lost;
}

void Shipper::ReportDrops(std::chrono::steady_clock::time_point now, bool final, const Error& spool_error) {
  Drops due[kCauses];
  {
    std::lock_guard lk(mu_);
    if (!final && now < next_report_) return;
    bool any = false;
    for (int c = 0; c < kCauses; ++c) {
      if (drops_[c].count == 0) continue;
      due[c] = std::exchange(drops_[c], {});
      any = true;
    }
    if (!any) return;
    next_report_ = now + opts_.drop_report_every;
  }
  if (!opts_.on_drop) return;
  const std::string memory = Sprintf("memory holds at most %d bytes", opts_.max_memory_bytes);
  for (int c = 0; c < kCauses; ++c) {
    if (due[c].count == 0) continue;
    Error why = due[c].why;
    switch (static_cast<Cause>(c)) {
      case kMemoryFull:
        if (!spool_) {
          why = Error::New(memory + " and there is no spool");
        } else if (spool_error) {
          why = Wrap(spool_error, Sprintf("%s and the spool %s cannot be written", memory, dir_.string()));
        } else {
          why = Error::New(memory + " and the spool took records more slowly than they came");
        }
        break;
      case kTooLarge:
        why = Error::New(Sprintf("longer than %d bytes", Spool::kMaxRecordBytes));
        break;
      case kUnconfirmed:
        why = Error::New("held in memory only, and not confirmed by the broker when shipping ended");
        break;
      default:
        break;
    }
    opts_.on_drop(due[c].count, why);
  }
}

void Shipper::Run() {
  ::pthread_setname_np(::pthread_self(), "log-shipper");
  auto last_checkpoint = std::chrono::steady_clock::now();
  auto next_adopt = last_checkpoint;  // the first look is at start
  bool stopping = false;
  bool more = false;  // the last pass stopped at its cap, not for want of records or room
  for (;;) {
    bool adopt_now = false;
    {
      std::unique_lock lk(mu_);
      // A pass every tick, or at once for a full queue, a stop, more to offer
      // or a look asked for.
      auto ready = [&] { return (stop_ && !stopping) || queue_bytes_ >= wake_bytes_ || more || adopt_now_; };
      if (!ready()) {
        sleeping_ = true;
        cv_.wait_for(lk, kTick, ready);
        sleeping_ = false;
      }
      stopping = stop_;
      adopt_now = std::exchange(adopt_now_, false);
    }
    const auto now = std::chrono::steady_clock::now();
    Error spool_error;
    std::uint64_t disk_bytes = 0;
    {
      std::lock_guard spool_lock(spool_mu_);
      SpillLocked(nullptr, stopping || now >= retry_at_, now);
      const bool write = stopping || now - last_checkpoint >= opts_.checkpoint_every;
      if (write) last_checkpoint = now;
      ConfirmLocked(write);
      if (spool_) {
        Spool::Loss loss = spool_->TakeLoss();
        AddDrops(kDamaged, loss.records, std::move(loss.why));
        disk_bytes = spool_->PendingBytes();
      }
      spool_error = spool_error_;
    }
    for (auto& a : adopted_) {
      Spool::Loss loss = a.spool->TakeLoss();
      AddDrops(kDamaged, loss.records, std::move(loss.why));
    }
    FinishAdopted();
    if (!stopping && !opts_.adopt_base.empty() && (adopt_now || now >= next_adopt)) {
      Adopt();
      next_adopt = now + opts_.adopt_every;
    }
    for (const auto& a : adopted_) disk_bytes += a.spool->PendingBytes();
    opts_.stats->disk_bytes.store(disk_bytes, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      opts_.stats->memory_bytes.store(queue_bytes_ + held_bytes_.load(std::memory_order_relaxed),
                                      std::memory_order_relaxed);
    }
    if (static_cast<bool>(spool_error) != reported_failing_) {
      reported_failing_ = static_cast<bool>(spool_error);
      if (opts_.on_spool_state) opts_.on_spool_state(spool_error);
    }
    ReportDrops(now, false, spool_error);

    const bool up = sink_->Up();
    const bool gone = sink_->Gone();
    opts_.stats->up.store(up, std::memory_order_relaxed);
    more = false;
    if (gone) {
      // Nothing taken will be confirmed now: what came from a spool stays
      // there, after its checkpoint, for the next run; what was held in
      // memory only is lost.
      std::uint64_t lost;
      {
        std::lock_guard spool_lock(spool_mu_);
        lost = ForgetInFlightLocked();
      }
      AddDrops(kUnconfirmed, lost, {});
    } else if (up) {
      more = Publish(stopping);
    }

    if (stopping) {
      std::lock_guard lk(spool_mu_);
      const bool drained =
          inflight_.empty() && offer_head_ == offer_.size() && held_.empty() && (!spool_ || send_ >= spool_->End());
      if (drained || !up || gone || std::chrono::steady_clock::now() >= drain_until_) break;
    }
  }
  Error spool_error;
  {
    std::lock_guard spool_lock(spool_mu_);
    if (spool_) (void)spool_->Confirm(spool_->Checkpoint(), true);  // best effort: a lagging checkpoint only resends
    // What only memory held is lost with the process.
    std::uint64_t lost = ForgetInFlightLocked();
    lost += held_.size();
    held_.clear();
    held_bytes_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lk(mu_);
      lost += queue_.size();  // left in memory only when the spool could not be written to the end
      queue_.clear();
      queue_bytes_ = 0;
    }
    AddDrops(kUnconfirmed, lost, {});
    spool_error = spool_error_;
  }
  // Folders taken over keep their checkpoint and go to a later run.
  for (auto& a : adopted_) (void)a.spool->Confirm(a.upto, true);  // as above
  adopted_.clear();
  opts_.stats->up.store(false, std::memory_order_relaxed);
  opts_.stats->memory_bytes.store(0, std::memory_order_relaxed);
  ReportDrops(std::chrono::steady_clock::now(), true, spool_error);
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
