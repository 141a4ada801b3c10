#pragma once
// The second reading thread of a large complete document: where it starts
// (TrySplit), its parser, index and outcome (Parser::Tail), and how the first
// reading joins it and takes over its index (Join, Merge), all from the parse
// loop's checkpoint (Parser::Checkpoint); and the parser's constructors, which
// need Tail complete.
//
// Private to xml_parser.cpp, its only includer, with internal linkage like the
// parser itself (xml_structure.hpp).

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/file-xml/plugin-service/xml_structure.hpp"

namespace internal::file_xml::plugin_service {

namespace {

// The second thread's reading: its parser, index and outcome.
struct Parser::Tail {
  Tail(const Parser& head, std::size_t at) : at(at), frames(head.stack_), parser(head, store, cancel) {
    store.index_rows = head.store_.index_rows;
    store.decode_aside = head.store_.decode_aside;
    if (head.store_.spill_dir) store.SpillTo(*head.store_.spill_dir);
    thread = std::jthread([this] {
      try {
        parser.next_check_ = parser.NextCheck(this->at);
        ok = parser.Loop(parser.begin_ + this->at);
        if (ok) store.Seal();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  }
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;
  ~Tail() {
    cancel.store(true, std::memory_order_relaxed);
    if (thread.joinable()) thread.join();
  }

  const std::size_t at;
  // The open elements at `at`, which the first parse must also have there.
  const std::vector<Frame> frames;
  std::atomic<bool> cancel{false};
  Store store;
  Parser parser;
  // Set by the thread; read after it is joined.
  bool ok = false;
  std::exception_ptr failure;
  // Last: joined before the rest goes.
  std::jthread thread;
};

// Defined here, where Tail is complete (a constructor that throws destroys
// tail_).
Parser::Parser(Store& store, ArrivingDocument* arriving, std::size_t window, std::stop_token stop)
    : Scanner(reinterpret_cast<const u8*>(store.doc.data()),
              reinterpret_cast<const u8*>(store.doc.data()) + store.doc.size()),
      store_(store),
      arriving_(arriving),
      window_(window),
      split_bytes_(store.second_thread_bytes),
      stop_(std::move(stop)) {}

Parser::Parser(const Parser& head, Store& out, const std::atomic<bool>& cancel)
    : Scanner(head.begin_, head.end_),
      store_(out),
      arriving_(nullptr),
      window_(head.window_),
      split_bytes_(0),
      cancel_(&cancel),
      stop_(head.stop_),
      stack_(head.stack_) {}

Parser::~Parser() = default;

bool Parser::Checkpoint(const u8* q) {
  const auto pos = static_cast<std::size_t>(q - begin_);
  if (arriving_ != nullptr && pos >= window_end_ && !Reach(pos)) return false;
  // A stopped second thread's outcome is never read.
  if (cancel_ != nullptr && cancel_->load(std::memory_order_relaxed)) return false;
  if (stop_.stop_requested()) {
    stopped_ = true;
    return false;
  }
  if (tail_ != nullptr) {
    if (pos >= TailStart()) {
      if (pos == TailStart() && SameOpenElements()) return Join();
      tail_.reset();  // not where the guess put a row's end: read on alone
    }
  } else if (split_bytes_ != 0 && arriving_ == nullptr && InRows()) {
    TrySplit(q);
    split_bytes_ = 0;
  }
  next_check_ = NextCheck(pos);
  return true;
}

std::size_t Parser::TailStart() const {
  return tail_->at;
}

bool Parser::SameOpenElements() const {
  if (stack_.size() != tail_->frames.size()) return false;
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    if (stack_[i].name_offset != tail_->frames[i].name_offset || stack_[i].mode != tail_->frames[i].mode) return false;
  }
  return true;
}

void Parser::TrySplit(const u8* q) {
  const auto left = static_cast<std::size_t>(end_ - q);
  if (left < split_bytes_) return;
  const Frame& items = stack_[1];
  std::string end_tag = "</";
  end_tag.append(reinterpret_cast<const char*>(begin_) + items.child_offset, items.child_length);
  end_tag += '>';
  const u8* from = q + left / 2;
  const void* hit = memmem(from, static_cast<std::size_t>(end_ - from), end_tag.data(), end_tag.size());
  if (hit == nullptr) return;
  const auto at = static_cast<std::size_t>(static_cast<const u8*>(hit) - begin_) + end_tag.size();
  try {
    tail_ = std::make_unique<Tail>(*this, at);
  } catch (const std::system_error&) {
    // No second thread: read on alone.
  }
}

bool Parser::Join() {
  const std::unique_ptr<Tail> tail = std::move(tail_);
  tail->thread.join();
  if (tail->failure) std::rethrow_exception(tail->failure);
  if (!tail->ok) {
    Adopt(tail->parser.error());
    return false;
  }
  Merge(tail->store);
  raw_values_ += tail->parser.raw_values_;
  stack_.clear();
  return true;
}

void Parser::Merge(const Store& tail) {
  // Texts decoded aside are found by their offset in `decoded`, which the
  // tail's start at zero; every other reference is an offset in the document.
  const std::uint64_t decoded_base = store_.decoded.size();
  const std::uint64_t field_base = store_.fields.size();
  const bool aside = store_.decode_aside;
  auto moved = [&](std::uint64_t ref) { return aside && (ref & detail::kRawFlag) != 0 ? ref + decoded_base : ref; };
  auto append = [&](IndexArray<std::uint64_t>& to, const IndexArray<std::uint64_t>& from) {
    for (std::size_t i = 0; i < from.size(); ++i) to.push_back(moved(from[i]));
  };
  append(store_.fields, tail.fields);
  for (std::size_t i = 0; i < tail.row_starts.size(); ++i) store_.row_starts.push_back(tail.row_starts[i] + field_base);
  append(store_.columns, tail.columns);
  append(store_.data_types, tail.data_types);
  append(store_.field_types, tail.field_types);
  store_.long_lengths.insert(store_.long_lengths.end(), tail.long_lengths.begin(), tail.long_lengths.end());
  for (const auto& [offset, length] : tail.decoded_long_lengths)
    store_.decoded_long_lengths.emplace_back(offset + decoded_base, length);
  if (!tail.decoded.empty()) {
    std::memcpy(store_.decoded.Extend(tail.decoded.size()), tail.decoded.data(), tail.decoded.size());
    store_.decoded.Advance(tail.decoded.size());
  }
}

}  // namespace

}  // namespace internal::file_xml::plugin_service
