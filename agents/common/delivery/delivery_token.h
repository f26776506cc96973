// Where an event came from, so that its acceptance by the server can be reported back.
#pragma once

#include <cstdint>

namespace agent {

class DeliveryTracker;

struct DeliveryToken {
  DeliveryTracker* tracker = nullptr;  // nullptr: nobody waits for this event's acceptance
  uint64_t seq = 0;                    // the tracker's number for the event
  int64_t start = 0;                   // byte offset where the event's line starts
  int64_t end = 0;                     // byte offset just past the line
};

}  // namespace agent
