#pragma once
// ConfirmWindow: the publisher's messages that the broker has not confirmed
// yet, as plain data (no channel, no I/O, no lock). It knows which messages
// are in flight under which delivery tag, applies the broker's acks and nacks
// (single or "multiple"), and says what must be written next, in order: new
// messages, everything after a reconnect, and after a nack the nacked message
// with every message after it.
//
// Not thread-safe: the publisher calls it under its own lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "tools/rabbitmq/amqp.hpp"

namespace tools::rabbitmq {

class ConfirmWindow {
 public:
  struct Entry {
    std::uint64_t tag = 0;                   // delivery tag on the current channel; 0: to be written (again); kParked
    std::uint64_t seq = 0;                   // the order in which the publisher took it, from 1
    std::shared_ptr<const std::string> key;  // shared by the messages of one TryPublish
    bool mandatory = false;
    bool immediate = false;
    bool acked = false;  // confirmed, waiting for the entries before it
    amqp::Publishing msg;
  };
  // A nacked entry, and every entry after it, waits here until the watcher
  // writes them again after a pause, rather than going straight back to a
  // broker that just refused it. Nothing after a parked entry is written
  // meanwhile, and the parked ones are written again in window order: the
  // broker then takes the messages in the order the publisher took them.
  // Messages that were already written after the nacked one are written
  // again too, and may arrive twice.
  static constexpr std::uint64_t kParked = ~std::uint64_t{0};

  // Full at maxMessages entries, or at maxBytes of bodies (never when empty).
  ConfirmWindow(std::size_t maxMessages, std::size_t maxBytes) : maxMessages_(maxMessages), maxBytes_(maxBytes) {}

  bool Full() const { return window_.size() >= maxMessages_ || (windowBytes_ >= maxBytes_ && !window_.empty()); }
  bool Empty() const { return window_.empty(); }
  // Entries not yet confirmed, written or not.
  std::size_t Size() const { return window_.size(); }
  // The entries in the order they were taken, for inspection.
  const std::deque<Entry>& Entries() const { return window_; }

  // Takes one message into the window with the next sequence number.
  void Push(Entry e);

  // The count n such that the first n messages taken are all confirmed. It
  // never passes a message dropped by Clear: that one is never confirmed.
  std::uint64_t ConfirmedThrough() const {
    return std::min(window_.empty() ? accepted_ : window_.front().seq - 1, droppedFrom_ - 1);
  }

  // The next entry to write, in window order; null when none waits or parked
  // entries hold the rest back. Writes take the entries in window order, so
  // the ones to write are always the window's last ones.
  Entry* NextToWrite() {
    if (unwritten_ == 0 || parked_ != 0) return nullptr;
    return &window_[window_.size() - unwritten_];
  }
  // Gives e (from NextToWrite) the channel's next delivery tag.
  void MarkWritten(Entry& e) {
    e.tag = nextTag_++;
    --unwritten_;
  }

  // Applies the broker's ack or nack of `tag` (with `multiple`, of every tag
  // up to it). Confirmed entries leave the window from its front; a nack parks
  // the first entry it names and every entry after it. True when it parked
  // any: Unpark is then due after a pause.
  bool Confirm(std::uint64_t tag, bool multiple, bool ack);

  // The parked entries are to be written again, in order.
  void Unpark();

  // A new channel: its delivery tags start again at 1, and every entry is to
  // be written again, in order.
  void Rewind();

  // Drops every entry: nothing will confirm or rewrite them any more.
  // ConfirmedThrough stops before the first of them from then on.
  void Clear();

 private:
  void PopFront();

  const std::size_t maxMessages_;
  const std::size_t maxBytes_;
  std::deque<Entry> window_;
  std::size_t windowBytes_ = 0;
  std::size_t unwritten_ = 0;   // entries of the window with tag 0
  std::size_t parked_ = 0;      // entries of the window with tag kParked (one run, with only unwritten ones after it)
  std::uint64_t nextTag_ = 1;   // the delivery tag the next write on the channel takes
  std::uint64_t accepted_ = 0;  // messages taken so far (the last seq given out)
  // The seq of the first message Clear dropped; past every seq while none was.
  std::uint64_t droppedFrom_ = ~std::uint64_t{0};
};

}  // namespace tools::rabbitmq
