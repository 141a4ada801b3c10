#include "tools/rabbitmq/confirm_window.hpp"

#include <algorithm>
#include <utility>

namespace tools::rabbitmq {

void ConfirmWindow::PopFront() {
  windowBytes_ -= window_.front().msg.Body.size();
  window_.pop_front();
}

void ConfirmWindow::Push(Entry e) {
  e.seq = ++accepted_;
  windowBytes_ += e.msg.Body.size();
  window_.push_back(std::move(e));
  ++unwritten_;
}

bool ConfirmWindow::Confirm(std::uint64_t tag, bool multiple, bool ack) {
  auto covered = [&](const Entry& e) {
    return e.tag != 0 && e.tag != kParked && (multiple ? e.tag <= tag : e.tag == tag);
  };
  if (ack) {
    // Written in window order (a nack parks everything after it), so the
    // tags ascend along the window up to the first entry still to be
    // written or parked: stop past `tag`. A single ack may name an entry
    // behind one still unconfirmed.
    for (auto& e : window_) {
      if (e.tag == 0 || e.tag > tag) break;
      if (covered(e)) e.acked = true;
    }
    while (!window_.empty() && window_.front().acked) PopFront();
    return false;
  }
  // The first entry the nack names and everything after it go back,
  // in order.
  auto first = std::find_if(window_.begin(), window_.end(), [&](const Entry& e) { return !e.acked && covered(e); });
  for (auto it = first; it != window_.end(); ++it) {
    if (it->tag == kParked) continue;
    if (it->tag == 0) --unwritten_;
    it->tag = kParked;
    it->acked = false;
    ++parked_;
  }
  return first != window_.end();
}

void ConfirmWindow::Unpark() {
  for (auto& e : window_)
    if (e.tag == kParked) {
      e.tag = 0;
      ++unwritten_;
    }
  parked_ = 0;
}

void ConfirmWindow::Rewind() {
  nextTag_ = 1;
  for (auto& e : window_) {
    e.tag = 0;
    e.acked = false;
  }
  unwritten_ = window_.size();
  parked_ = 0;
}

void ConfirmWindow::Clear() {
  if (!window_.empty()) droppedFrom_ = std::min(droppedFrom_, window_.front().seq);
  window_.clear();
  windowBytes_ = 0;
  unwritten_ = 0;
  parked_ = 0;
}

}  // namespace tools::rabbitmq
