#pragma once
// Ships log records to the broker without ever holding the thread that logs.
//
//   Enqueue (any thread) -> memory queue (bounded) -> spool on disk -> Sink
//
// Enqueue only queues the record in memory and returns: it never touches the
// disk and never waits on the shipper. One shipper thread moves the queue to
// the spool, reads the spool back in order, offers the records to the sink
// without waiting, and moves the spool's checkpoint as the sink confirms
// them. It looks every few milliseconds rather than being woken per record.
// Records the broker has not confirmed stay in the spool across outages and
// restarts; a later run ships them first. Past the spool's bound the oldest
// are dropped and counted, and the `on_drop` callback says how many and why.
//
// When the spool cannot be written (a full disk), or there is none, records
// wait in memory instead, after everything the spool holds, and go to the
// sink from there in the same order; the spool is tried again now and then.
// What waits only in memory does not outlive the process. Memory holds at
// most max_memory_bytes: past it Enqueue drops the record and counts it
// (with a working spool that happens only when the disk is slower than the
// logging).
//
// Spool folders that processes which ended left beside this one's (see
// Spool::Folders) are taken over (locked) and shipped, at start and every
// `adopt_every`, each in its own order, taking turns batch by batch with
// this process's own records; a folder is deleted once all of it is
// confirmed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tools/logging/hooks/spool.hpp"

namespace tools::logging::hooks {

// Where shipped records go (the broker), as the shipper sees it. Thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  // Never waits: takes records from the front of `records` (moving them out)
  // and returns how many it took; 0 when it has no room or no connection.
  virtual std::size_t Offer(std::span<std::string> records) = 0;
  // The count n such that the first n records ever taken are all confirmed.
  virtual std::uint64_t ConfirmedThrough() const = 0;
  // Connected: Offer may take records.
  virtual bool Up() const = 0;
  // Will never take or confirm anything again.
  virtual bool Gone() const = 0;
};

// The process's shipping figures, as /metrics_v2 shows them. Thread-safe.
struct ShippingStats {
  std::atomic<std::uint64_t> shipped{0};       // records the broker confirmed
  std::atomic<std::uint64_t> dropped{0};       // records dropped before the broker had them (see Shipper)
  std::atomic<std::uint64_t> memory_bytes{0};  // bytes of records waiting in memory
  std::atomic<std::uint64_t> disk_bytes{0};    // bytes in spools (this one's, those taken over) not yet confirmed
  std::atomic<bool> up{false};                 // the broker connection is up

  static ShippingStats& Global();
};

class Shipper {
 public:
  // The bound of what waits in memory: the queue between logging threads
  // and the shipper, and the records the spool could not take.
  static constexpr std::size_t kMaxMemoryBytes = 8u << 20;

  struct Options {
    std::size_t max_memory_bytes = kMaxMemoryBytes;
    // Records read from the spool and offered at a time.
    std::size_t batch_bytes = 256u << 10;
    // How often the checkpoint file is written while records are confirmed.
    std::chrono::milliseconds checkpoint_every{200};
    // Called on the shipper thread, with no lock held, after records were
    // dropped: their count since the last call for one cause, and that cause
    // (never empty, naming the folder or segment concerned). The first drops
    // after a quiet spell are reported on the next pass, later ones at most
    // once per `drop_report_every` for each cause, the rest at Stop. May log.
    std::function<void(std::uint64_t dropped, const Error& why)> on_drop;
    std::chrono::milliseconds drop_report_every{10000};
    // Called on the shipper thread, with no lock held, when the spool cannot
    // be written any more (the error), and when it can again (no error). May
    // log.
    std::function<void(const Error& spool_error)> on_spool_state;
    // While the spool cannot be written, how often it is tried again (with
    // one record first, so a disk still full costs one small write).
    std::chrono::milliseconds spool_retry_every{1000};
    // Where left spool folders are looked for: "<adopt_base>" and
    // "<adopt_base>.<N>"; empty: nowhere. The first look is at start.
    std::filesystem::path adopt_base;
    std::chrono::milliseconds adopt_every{30000};
    // Called on the shipper thread, with no lock held, when a left folder is
    // taken over (`bytes` of records wait in it; no error), or cannot be
    // opened (the error, once per folder). May log.
    std::function<void(const std::filesystem::path& dir, std::uint64_t bytes, const Error& err)> on_adopt;
    ShippingStats* stats = &ShippingStats::Global();
  };

  // Starts the shipper thread. Without a spool (null) records go to the sink
  // from memory only.
  Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink, Options options);
  Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink)
      : Shipper(std::move(spool), std::move(sink), Options{}) {}
  // Stop(), when not called yet.
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  // Hands one record over: never waits on the sink or the disk; takes only
  // the memory queue's lock. Thread-safe. The record is dropped and counted
  // when memory holds max_memory_bytes already, when it is longer than
  // Spool::kMaxRecordBytes, and after Stop.
  void Enqueue(std::string record);
  // Hands one record over and writes it, with everything waiting in memory
  // before it, to the spool before returning: for the last records of a
  // process that ends at once (fatal and panic records). Does disk I/O on
  // the caller's thread. When the spool cannot be written (or there is none)
  // the record waits in memory like any other.
  void EnqueueDurable(std::string record);

  // Looks for left spool folders now, as the periodic look does; returns at
  // once (the shipper thread looks). Thread-safe.
  void LookForLeftSpools();

  // Ends shipping: records still queued go to the spool; for at most `drain`
  // the thread keeps shipping while the sink is up and takes records; then the
  // checkpoint of what was confirmed is written and the thread is joined.
  // What is not confirmed stays in the spool for the next run; what waited
  // in memory only is dropped and counted. Folders taken over are left with
  // their checkpoint, for a later run.
  void Stop(std::chrono::milliseconds drain = std::chrono::seconds(2));

  // The spool's folder; empty without a spool.
  const std::filesystem::path& SpoolDir() const { return dir_; }

 private:
  // Why records were dropped, for on_drop.
  enum Cause { kBound, kMemoryFull, kTooLarge, kDamaged, kUnconfirmed, kCauses };
  struct Drops {
    std::uint64_t count = 0;
    Error why;  // the last one given
  };
  // Where a record offered came from: the spool, memory (after the spool),
  // or a folder taken over (its id, from kFirstAdopted on).
  static constexpr std::uint64_t kFromSpool = 0;
  static constexpr std::uint64_t kFromMemory = 1;
  static constexpr std::uint64_t kFirstAdopted = 2;
  struct Adopted {
    std::uint64_t id = 0;
    std::unique_ptr<Spool> spool;
    Spool::Position send;  // the next record to read
    Spool::Position upto;  // confirmed through
  };
  struct InFlight {
    std::uint64_t number = 0;  // in the order the sink took them, from 1
    std::uint64_t source = kFromSpool;
    Spool::Position next;  // the position after it in its spool
  };

  void Run();
  // One pass of offering; true when it stopped at its cap with more to offer.
  bool Publish(bool stopping);
  // Fills offer_ from the next source in turn; false when none has records.
  bool Refill(bool stopping);
  bool RefillOwn();
  bool RefillAdopted();
  // Moves the memory queue (and `extra`, after it) on, in order: to the
  // spool, after the records held in memory, which go first, when `try_spool`
  // or the spool works; else to held_.
  void SpillLocked(std::string* extra, bool try_spool, std::chrono::steady_clock::time_point now);
  // Moves checkpoints by what the sink confirmed.
  void ConfirmLocked(bool write_checkpoint);
  // Deletes the folders taken over whose records are all confirmed.
  void FinishAdopted();
  void Adopt();
  // Nothing taken will be confirmed now (the sink is gone, or shipping ends):
  // forgets what is in flight; returns how many of those were held in memory
  // only (lost).
  std::uint64_t ForgetInFlightLocked();
  void AddDrops(Cause cause, std::uint64_t n, Error why);
  void ReportDrops(std::chrono::steady_clock::time_point now, bool final, const Error& spool_error);

  std::filesystem::path dir_;
  std::shared_ptr<Sink> sink_;
  Options opts_;
  std::size_t wake_bytes_;

  std::mutex spool_mu_;  // taken before mu_ when both are held
  std::unique_ptr<Spool> spool_;  // null: memory only
  // Records the spool could not take, after everything it holds; guarded by
  // spool_mu_.
  std::vector<std::string> held_;
  // Bytes of held_ and of the records taken from it not yet taken by the sink.
  std::atomic<std::size_t> held_bytes_{0};
  Error spool_error_;  // the last failed spool write, until one works; guarded by spool_mu_
  std::chrono::steady_clock::time_point retry_at_;  // guarded by spool_mu_
  std::vector<std::string> batch_;                  // SpillLocked's buffer; guarded by spool_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::size_t queue_bytes_ = 0;
  bool sleeping_ = false;
  bool stop_ = false;
  bool adopt_now_ = false;
  std::chrono::steady_clock::time_point drain_until_;
  Drops drops_[kCauses];                               // not yet reported; guarded by mu_
  std::chrono::steady_clock::time_point next_report_;  // guarded by mu_

  // The shipper thread's own state.
  Spool::Position send_;                     // the next record to read from the spool
  std::vector<std::string> offer_;           // read; taken by the sink up to offer_head_
  std::vector<Spool::Position> offer_next_;  // the position after each of them
  std::vector<std::size_t> offer_bytes_;     // the size of each of them
  std::uint64_t offer_source_ = kFromSpool;
  std::size_t offer_head_ = 0;
  std::deque<InFlight> inflight_;
  std::uint64_t taken_ = 0;
  std::deque<Adopted> adopted_;
  std::uint64_t next_adopted_id_ = kFirstAdopted;
  std::set<std::filesystem::path> unopenable_;  // left folders reported as unopenable
  bool own_turn_ = true;
  bool reported_failing_ = false;

  std::thread thread_;
};

}  // namespace tools::logging::hooks
