// Batch: a batch of events as it is held until the server accepts it, and the two ways one
// is made: written event by event (BatchWriter, for the batcher's loop) and cut in two
// (splitBatch, for the sender, when the server refuses a body as too large).
//
// A batch keeps its JSON body, written once, the delivery tokens of its tracked events and
// where each event's JSON lies in the body; the events themselves are gone. The body is the
// JSON array that appendEventsJson writes for the same events, byte for byte, and so is each
// half of a split for its own events.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "common/batch/body_pool.h"
#include "common/delivery/delivery_token.h"
#include "common/event/event.h"

namespace agent {

// Where one event lies in its batch's body.
struct EventSpan {
  size_t end = 0;     // just past the event's JSON object
  size_t tokens = 0;  // the batch's tokens that belong to this event and the ones before it
};

struct Batch {
  std::string body;
  std::vector<DeliveryToken> tokens;  // of the tracked events only, in the events' order
  size_t events = 0;
  std::vector<EventSpan> spans;  // one per event, in order; without them a batch is never cut
};

// Whether splitBatch can cut the batch: two events or more, the place of each one known.
bool canSplit(const Batch& batch);

// The first half of the events (half of an odd count rounded down) and the rest, each a
// batch of its own with a body of exactly its size. Only for a batch that canSplit.
std::pair<Batch, Batch> splitBatch(Batch batch);

// Writes a batch's body one event at a time, so that its size is known as it grows.
class BatchWriter {
 public:
  // A body is first given room for the size of the one before it, or 1/8 more than
  // maxReserve at most (room a one-off large event does not pass on to the next body).
  // With a pool, each body is taken from it: one the sender has handed back, when any.
  explicit BatchWriter(size_t maxReserve, BodyPool* pool = nullptr);

  // Writes the event's JSON at the end of the body and keeps its token when it is tracked.
  void add(const Event& event);

  size_t events() const { return spans_.size(); }
  // The size of the body as take() would hand it over: 0 when no event has been added.
  size_t bytes() const { return body_.empty() ? 0 : body_.size() + 1; }

  // Hands over the events added so far as a batch and starts again, empty. The body carries
  // at most a quarter of its size as unused room (the sender counts the room it holds).
  Batch take();
  // Hands over every event but the last one, which stays as the first of the next batch.
  // Needs two events or more.
  Batch takeAllButLast();

 private:
  void start();

  std::string body_;  // '[' and the events' JSON objects, separated by commas; no ']' yet
  std::vector<DeliveryToken> tokens_;
  std::vector<EventSpan> spans_;
  size_t maxReserve_;
  BodyPool* pool_;
  size_t bodyHint_ = 0;    // room to give the next body
  size_t eventsHint_ = 0;  // and its lists
};

}  // namespace agent
