#include "common/batch/batch.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "common/delivery/delivery_tracker.h"
#include "common/event/json_writer.h"

namespace agent {
namespace {

// Events of every kind of member, escapes and bytes that are not UTF-8 included; a few are
// tracked (those whose number is not a multiple of three).
std::vector<Event> sampleEvents(DeliveryTracker& tracker, int count) {
  std::vector<Event> events;
  for (int i = 0; i < count; ++i) {
    Event e;
    e.Set("n", int64_t{i});
    e.Set("text", std::string(static_cast<size_t>(i * 7 % 50), 'a' + static_cast<char>(i % 26)));
    e.Set("escapes", "<tag> & \"quote\" \\ \n \x01 \xff\xfe \xe2\x80\xa8");
    e.Set("list", std::vector<std::string>{"x", std::to_string(i)});
    if (i % 3 != 0) e.token = tracker.track(i * 100, i * 100 + 100);
    events.push_back(std::move(e));
  }
  return events;
}

std::string arrayJson(std::span<const Event> events) {
  std::string out;
  appendEventsJson(out, events);
  return out;
}

std::vector<int64_t> tokenStarts(const Batch& b) {
  std::vector<int64_t> out;
  for (const DeliveryToken& t : b.tokens) out.push_back(t.start);
  return out;
}

std::vector<int64_t> trackedStarts(std::span<const Event> events) {
  std::vector<int64_t> out;
  for (const Event& e : events) {
    if (e.token.tracker != nullptr) out.push_back(e.token.start);
  }
  return out;
}

// Each span ends just past an event's object, which the next event's comma (or the
// closing bracket) follows.
void expectSpansFit(const Batch& b) {
  ASSERT_EQ(b.spans.size(), b.events);
  size_t tokens = 0;
  for (size_t i = 0; i < b.spans.size(); ++i) {
    ASSERT_LT(b.spans[i].end, b.body.size());
    EXPECT_EQ(b.body[b.spans[i].end - 1], '}');
    EXPECT_EQ(b.body[b.spans[i].end], i + 1 == b.spans.size() ? ']' : ',');
    EXPECT_GE(b.spans[i].tokens, tokens);
    tokens = b.spans[i].tokens;
  }
  EXPECT_EQ(tokens, b.tokens.size());
}

TEST(BatchWriter, WritesTheBodyAppendEventsJsonWrites) {
  DeliveryTracker tracker;
  const std::vector<Event> events = sampleEvents(tracker, 10);
  BatchWriter writer(1 << 20);
  EXPECT_EQ(writer.bytes(), 0u);
  size_t previous = 0;
  for (const Event& e : events) {
    writer.add(e);
    EXPECT_GT(writer.bytes(), previous);
    previous = writer.bytes();
  }
  EXPECT_EQ(writer.events(), 10u);
  Batch b = writer.take();
  EXPECT_EQ(b.body, arrayJson(events));
  EXPECT_EQ(b.body.size(), previous);
  EXPECT_EQ(b.events, 10u);
  EXPECT_EQ(tokenStarts(b), trackedStarts(events));
  expectSpansFit(b);
  EXPECT_LE(b.body.capacity() - b.body.size(), b.body.size() / 4);

  EXPECT_EQ(writer.events(), 0u);
  EXPECT_EQ(writer.bytes(), 0u);
  EXPECT_EQ(writer.take().events, 0u);  // empty: nothing to hand over
}

TEST(BatchWriter, KeepsLittleRoomWhateverTheSizesBefore) {
  DeliveryTracker tracker;
  BatchWriter writer(4096);
  Event big;
  big.Set("pad", std::string(100000, 'x'));  // larger than the bound: room not passed on
  writer.add(big);
  Batch first = writer.take();
  EXPECT_LE(first.body.capacity() - first.body.size(), first.body.size() / 4);
  for (int round = 0; round < 3; ++round) {
    for (const Event& e : sampleEvents(tracker, 3 + round * 20)) writer.add(e);
    Batch b = writer.take();
    EXPECT_LE(b.body.capacity() - b.body.size(), b.body.size() / 4) << round;
  }
}

TEST(BatchWriter, AllButTheLastGoAndTheLastStartsTheNextBatch) {
  DeliveryTracker tracker;
  const std::vector<Event> events = sampleEvents(tracker, 6);
  BatchWriter writer(1 << 20);
  for (size_t i = 0; i < 5; ++i) writer.add(events[i]);
  Batch head = writer.takeAllButLast();
  std::span<const Event> all(events);
  EXPECT_EQ(head.body, arrayJson(all.first(4)));
  EXPECT_EQ(tokenStarts(head), trackedStarts(all.first(4)));
  expectSpansFit(head);

  EXPECT_EQ(writer.events(), 1u);
  writer.add(events[5]);
  Batch tail = writer.take();
  EXPECT_EQ(tail.body, arrayJson(all.subspan(4)));
  EXPECT_EQ(tokenStarts(tail), trackedStarts(all.subspan(4)));
  expectSpansFit(tail);
}

TEST(SplitBatch, HalvesAreTheBodiesOfTheirEventsDownToSingleEvents) {
  DeliveryTracker tracker;
  for (int count = 2; count <= 9; ++count) {
    SCOPED_TRACE(count);
    const std::vector<Event> events = sampleEvents(tracker, count);
    BatchWriter writer(1 << 20);
    for (const Event& e : events) writer.add(e);

    // Split every part with two events or more until only single events are left, keeping
    // each part's place among the events.
    struct Part {
      Batch batch;
      size_t from;
    };
    std::vector<Part> parts;
    parts.push_back({writer.take(), 0});
    for (size_t i = 0; i < parts.size();) {
      Part& part = parts[i];
      std::span<const Event> own =
          std::span<const Event>(events).subspan(part.from, part.batch.events);
      EXPECT_EQ(part.batch.body, arrayJson(own));
      EXPECT_EQ(tokenStarts(part.batch), trackedStarts(own));
      expectSpansFit(part.batch);
      if (!canSplit(part.batch)) {
        EXPECT_EQ(part.batch.events, 1u);
        ++i;
        continue;
      }
      const size_t from = part.from;
      auto [first, second] = splitBatch(std::move(part.batch));
      EXPECT_EQ(first.events, own.size() / 2);
      EXPECT_EQ(first.events + second.events, own.size());
      EXPECT_EQ(first.body.capacity(), first.body.size());
      EXPECT_EQ(second.body.capacity(), second.body.size());
      const size_t secondFrom = from + first.events;
      parts[i] = {std::move(first), from};
      parts.insert(parts.begin() + static_cast<ptrdiff_t>(i) + 1, {std::move(second), secondFrom});
    }
    ASSERT_EQ(parts.size(), events.size());
  }
}

TEST(SplitBatch, OnlyBatchesOfTwoOrMoreWithTheirPlacesKnown) {
  DeliveryTracker tracker;
  BatchWriter writer(1 << 20);
  const std::vector<Event> events = sampleEvents(tracker, 2);
  writer.add(events[0]);
  EXPECT_FALSE(canSplit(writer.take()));
  writer.add(events[0]);
  writer.add(events[1]);
  Batch two = writer.take();
  EXPECT_TRUE(canSplit(two));
  two.spans.clear();  // a batch made by hand, without its places
  EXPECT_FALSE(canSplit(two));
}

}  // namespace
}  // namespace agent
