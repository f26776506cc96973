// BatchOutlet: where the batcher's loop hands its work (the Sender in the agent, a recorder
// in tests), apart from how it is sent, so the loop knows nothing of the network.
//
// hasRoom() and bodyBytesCap() are read on the loop's thread while the outlet changes them
// on its own: each is a plain snapshot, right at the moment it is read.
#pragma once

#include <cstddef>
#include <limits>

#include "common/batch/batch.h"

namespace agent {

class BatchOutlet {
 public:
  virtual ~BatchOutlet() = default;
  // Whether one more batch may be handed over without passing the bound of held batches.
  virtual bool hasRoom() const = 0;
  // The most bytes a batch's body should hold for the server to take it, as learnt from
  // its answers; no bound until it has refused a body as too large.
  virtual size_t bodyBytesCap() const { return std::numeric_limits<size_t>::max(); }
  virtual void sendBatch(Batch batch) = 0;
  virtual void sendHeartbeat() = 0;
};

}  // namespace agent
