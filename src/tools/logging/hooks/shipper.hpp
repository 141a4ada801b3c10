#pragma once
// Ships log records to the broker without ever holding the thread that logs.
//
//   Enqueue (any thread) -> memory queue (bounded) -> spool on disk -> Sink
//
// Enqueue only queues the record in memory and returns; when the memory queue
// is full it appends the queue and the record to the spool itself (disk I/O,
// never broker I/O). One shipper thread moves the queue to the spool, reads
// the spool back in order, offers the records to the sink without waiting,
// and moves the spool's checkpoint as the sink confirms them. It looks every
// few milliseconds rather than being woken per record. Records the
// broker has not confirmed stay in the spool across outages and restarts; a
// later run ships them first. Past the spool's bound the oldest are dropped
// and counted, and the `on_drop` callback says how many.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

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
  std::atomic<std::uint64_t> dropped{0};       // records dropped past the spool's bound or lost to a disk error
  std::atomic<std::uint64_t> memory_bytes{0};  // bytes of records in the memory queue
  std::atomic<std::uint64_t> disk_bytes{0};    // bytes in the spool not yet confirmed
  std::atomic<bool> up{false};                 // the broker connection is up

  static ShippingStats& Global();
};

class Shipper {
 public:
  // The bound of the memory queue between logging threads and the shipper.
  static constexpr std::size_t kMaxMemoryBytes = 8u << 20;

  struct Options {
    std::size_t max_memory_bytes = kMaxMemoryBytes;
    // Records read from the spool and offered at a time.
    std::size_t batch_bytes = 256u << 10;
    // How often the checkpoint file is written while records are confirmed.
    std::chrono::milliseconds checkpoint_every{200};
    // Called on the shipper thread, with no lock held, after records were
    // dropped: their count since the last call, and the error of the last
    // failed spool write (none when the spool's bound dropped them). May log.
    std::function<void(std::uint64_t dropped, const Error& spool_error)> on_drop;
    ShippingStats* stats = &ShippingStats::Global();
  };

  // Starts the shipper thread.
  Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink, Options options);
  Shipper(std::unique_ptr<Spool> spool, std::shared_ptr<Sink> sink)
      : Shipper(std::move(spool), std::move(sink), Options{}) {}
  // Stop(), when not called yet.
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  // Hands one record over. Never waits on the sink; thread-safe. After Stop
  // the record is dropped and counted.
  void Enqueue(std::string record);
  // Hands one record over and writes it, with everything queued before it, to
  // the spool before returning: for the last records of a process that ends
  // at once (fatal and panic records).
  void EnqueueDurable(std::string record);

  // Ends shipping: records still queued go to the spool; for at most `drain`
  // the thread keeps shipping while the sink is up and takes records; then the
  // checkpoint of what was confirmed is written and the thread is joined.
  // What is not confirmed stays in the spool for the next run.
  void Stop(std::chrono::milliseconds drain = std::chrono::seconds(2));

  // The spool's folder.
  const std::filesystem::path& SpoolDir() const { return dir_; }

 private:
  void Run();
  // One pass of offering from the spool; true when it stopped at its cap with
  // more to offer.
  bool Publish();
  // Moves the memory queue (and `extra`, after it) to the spool, in order;
  // `batch` is the caller's buffer for it.
  void SpillLocked(std::vector<std::string>& batch, std::string* extra);

  std::filesystem::path dir_;
  std::shared_ptr<Sink> sink_;
  Options opts_;

  std::mutex spool_mu_;  // taken before mu_ when both are held
  std::unique_ptr<Spool> spool_;
  std::uint64_t unreported_drops_ = 0;  // guarded by spool_mu_
  Error spool_error_;                   // the last failed spool write; guarded by spool_mu_

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queue_;
  std::size_t queue_bytes_ = 0;
  bool sleeping_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point drain_until_;

  // The shipper thread's own state.
  Spool::Position send_;                          // the next record to read from the spool
  std::vector<std::string> offer_;                // read; taken by the sink up to offer_head_
  std::vector<Spool::Position> offer_next_;       // the position after each of them
  std::size_t offer_head_ = 0;
  std::deque<std::pair<std::uint64_t, Spool::Position>> inflight_;  // taken: number, position after
  std::uint64_t taken_ = 0;

  std::thread thread_;
};

}  // namespace tools::logging::hooks
