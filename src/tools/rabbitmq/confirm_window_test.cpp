/*
 * Plays scripted pushes, writes, acks, nacks, unparks, rewinds and clears against a ConfirmWindow
 * and compares the outcome with expected text. Small builder functions make the steps of each
 * table row; one loop runs them on a fresh window, collecting the sequence numbers written and the
 * result of the latest confirm, and checks everything once after the last step. A second test
 * fills windows by entry count and by body bytes to check both limits. No broker or thread takes
 * part, so a row depends only on the order of its steps.
 */
#include "tools/rabbitmq/confirm_window.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::rabbitmq {
namespace {

// One step of a case: what the publisher does to its window.
struct Op {
  // Acks and nacks use both n and multiple, a push uses n alone, and the other kinds ignore both.
  enum Kind { kPush, kWrite, kAck, kNack, kUnpark, kRewind, kClear } kind;
  std::uint64_t n = 0;  // messages pushed, or the tag confirmed
  bool multiple = false;
};
Op Push(std::uint64_t n) {
  return {Op::kPush, n};
}
Op Write() {
  return {Op::kWrite};
}
// Takes a delivery tag, not a sequence number. They differ once tags restart: after Push(2),
// Write, Clear, Push(1), Rewind and Write, Ack(1) confirms the message with seq 3.
Op Ack(std::uint64_t tag) {
  return {Op::kAck, tag};
}
Op AckThrough(std::uint64_t tag) {
  return {Op::kAck, tag, true};
}
Op Nack(std::uint64_t tag) {
  return {Op::kNack, tag};
}
Op NackThrough(std::uint64_t tag) {
  return {Op::kNack, tag, true};
}
Op Unpark() {
  return {Op::kUnpark};
}
Op Rewind() {
  return {Op::kRewind};
}
Op Clear() {
  return {Op::kClear};
}

struct Case {
  const char* name;
  std::vector<Op> ops;
  // Each entry as "seq:tag", the tag "-" while it waits to be written and "P"
  // while parked; "a" marks one acked behind an unconfirmed one.
  const char* window;
  // The sequence numbers each Write wrote, in order; writes apart by " | ".
  const char* written;
  // Counts only an unbroken run from the first message: with 1 to 3 written, Ack(2) alone leaves
  // it at 0, and Ack(1) then lifts it to 2.
  std::uint64_t confirmed_through;
  // What the last ack or nack returned, not whether anything is parked at the end: a later Unpark
  // or Rewind leaves it true.
  bool parked_by_last_confirm;
};

std::string Describe(const ConfirmWindow& w) {
  std::string out;
  for (const auto& e : w.Entries()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(e.seq) + ':';
    // kParked has to be tested before the number is printed, since it is the largest 64-bit value
    // and not a real tag.
    out += e.tag == 0 ? "-" : e.tag == ConfirmWindow::kParked ? "P" : std::to_string(e.tag);
    if (e.acked) out += 'a';
  }
  return out;
}

// Tags keep counting on one channel. In the case that unparks, 1 to 3 get tags 1 to 3, Nack(2)
// parks 2 and 3, and message 4 joins unwritten; after Unpark the next write gives 2, 3 and 4 the
// tags 4, 5 and 6. Only a Rewind starts again at 1.
const Case kCases[] = {
    {"acks in order empty the window from its front", {Push(3), Write(), Ack(1), Ack(2)}, "3:3", "1 2 3", 2, false},
    {"a multiple ack covers every tag up to it", {Push(3), Write(), AckThrough(2)}, "3:3", "1 2 3", 2, false},
    {"a single ack behind an unconfirmed message waits for it",
     {Push(3), Write(), Ack(2)},
     "1:1 2:2a 3:3",
     "1 2 3",
     0,
     false},
    {"the ack of the message in front releases the ones acked behind it",
     {Push(3), Write(), Ack(2), Ack(1)},
     "3:3",
     "1 2 3",
     2,
     false},
    {"messages pushed while others are in flight are written after them",
     {Push(2), Write(), Push(2), Write()},
     "1:1 2:2 3:3 4:4",
     "1 2 | 3 4",
     0,
     false},
    {"a nack parks the message it names and every one after it",
     {Push(4), Write(), Ack(1), Nack(2)},
     "2:P 3:P 4:P",
     "1 2 3 4",
     1,
     true},
    {"a nack also parks messages not written yet",
     {Push(2), Write(), Push(2), Nack(1)},
     "1:P 2:P 3:P 4:P",
     "1 2",
     0,
     true},
    {"nothing new is written while messages are parked",
     {Push(3), Write(), Nack(2), Push(1), Write()},
     "1:1 2:P 3:P 4:-",
     "1 2 3",
     0,
     true},
    {"parked messages are written again in order, before new ones",
     {Push(3), Write(), Nack(2), Push(1), Unpark(), Write()},
     "1:1 2:4 3:5 4:6",
     "1 2 3 | 2 3 4",
     0,
     true},
    {"a multiple nack parks from the first unconfirmed message it covers",
     {Push(4), Write(), Ack(2), NackThrough(3)},
     "1:P 2:P 3:P 4:P",
     "1 2 3 4",
     0,
     true},
    {"a nack of a message no longer in the window parks nothing",
     {Push(2), Write(), AckThrough(2), Nack(1)},
     "",
     "1 2",
     2,
     false},
    {"acks pass over parked messages", {Push(3), Write(), Nack(2), AckThrough(3)}, "2:P 3:P", "1 2 3", 1, false},
    {"a new channel writes every unconfirmed message again with tags from 1",
     {Push(3), Write(), Ack(1), Ack(3), Rewind(), Write()},
     "2:1 3:2",
     "1 2 3 | 2 3",
     1,
     false},
    {"a new channel also writes parked messages again at once",
     {Push(3), Write(), Nack(2), Rewind(), Write()},
     "1:1 2:2 3:3",
     "1 2 3 | 1 2 3",
     0,
     true},
    {"after a new channel, confirms name its tags",
     {Push(3), Write(), Rewind(), Write(), AckThrough(1)},
     "2:2 3:3",
     "1 2 3 | 1 2 3",
     1,
     false},
    // Dropped messages never reach the broker: the count stops before the
    // first of them for good, whatever the channel still confirms.
    {"dropped messages are not counted as confirmed", {Push(3), Write(), Ack(1), Clear()}, "", "1 2 3", 1, false},
    {"a confirm after the drop counts none of the dropped",
     {Push(3), Write(), Ack(1), Clear(), AckThrough(3)},
     "",
     "1 2 3",
     1,
     false},
    {"messages taken after a drop stay behind the dropped ones",
     {Push(2), Write(), Clear(), Push(1), Rewind(), Write(), Ack(1)},
     "",
     "1 2 | 3",
     0,
     false},
};

TEST(ConfirmWindow, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both bounds lie far above what the cases push, so Full plays no part here; Push does not
    // check it either.
    ConfirmWindow w(100, 1 << 20);
    std::string written;
    bool parked = false;
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::kPush:
          for (std::uint64_t i = 0; i < op.n; ++i) w.Push({});
          break;
        case Op::kWrite: {
          std::string batch;
          // MarkWritten is what moves NextToWrite on: without it the same entry would come back
          // for ever. The loop ends on null, either with all written or at once while entries are
          // parked.
          while (ConfirmWindow::Entry* e = w.NextToWrite()) {
            if (!batch.empty()) batch += ' ';
            batch += std::to_string(e->seq);
            w.MarkWritten(*e);
          }
          // A write that found nothing leaves no trace, not even a separator, so a blocked write
          // shows as a missing group.
          if (!batch.empty()) written += (written.empty() ? "" : " | ") + batch;
          break;
        }
        case Op::kAck:
        case Op::kNack:
          parked = w.Confirm(op.n, op.multiple, op.kind == Op::kAck);
          break;
        case Op::kUnpark:
          w.Unpark();
          break;
        case Op::kRewind:
          w.Rewind();
          break;
        case Op::kClear:
          w.Clear();
          break;
      }
    }
    EXPECT_EQ(Describe(w), c.window);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(w.ConfirmedThrough(), c.confirmed_through);
    EXPECT_EQ(parked, c.parked_by_last_confirm);
    EXPECT_EQ(w.Size(), w.Entries().size());
    EXPECT_EQ(w.Empty(), w.Entries().empty());
  }
}

ConfirmWindow::Entry WithBody(std::size_t bytes) {
  ConfirmWindow::Entry e;
  e.msg.Body.assign(bytes, 'x');
  return e;
}

TEST(ConfirmWindow, FullAtEitherBound) {
  ConfirmWindow by_count(2, 1000);
  by_count.Push(WithBody(1));
  EXPECT_FALSE(by_count.Full());
  by_count.Push(WithBody(1));
  EXPECT_TRUE(by_count.Full());

  // The byte bound is inclusive: 6 bytes leave room, and 6 + 4 = 10 reaches the limit of 10.
  ConfirmWindow by_bytes(100, 10);
  EXPECT_FALSE(by_bytes.Full());
  by_bytes.Push(WithBody(6));
  EXPECT_FALSE(by_bytes.Full());
  by_bytes.Push(WithBody(4));
  EXPECT_TRUE(by_bytes.Full());
  // Confirmed bodies give their room back.
  while (ConfirmWindow::Entry* e = by_bytes.NextToWrite()) by_bytes.MarkWritten(*e);
  // An ack returns false because it never parks anything. It removes the 6-byte body, leaving 4 of
  // 10 bytes in use.
  EXPECT_FALSE(by_bytes.Confirm(1, false, true));
  EXPECT_FALSE(by_bytes.Full());

  // A body larger than the byte bound still goes into an empty window.
  ConfirmWindow small(100, 10);
  EXPECT_FALSE(small.Full());
  small.Push(WithBody(50));
  EXPECT_TRUE(small.Full());
  // Clear must reset the byte count and the unwritten count along with the entries, or the window
  // would stay full or offer an entry that is gone.
  small.Clear();
  EXPECT_FALSE(small.Full());
  EXPECT_EQ(small.NextToWrite(), nullptr);
}

}  // namespace
}  // namespace tools::rabbitmq
