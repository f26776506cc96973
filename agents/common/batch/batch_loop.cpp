#include "common/batch/batch_loop.h"

#include <algorithm>
#include <utility>

namespace agent {

BatchLoop::BatchLoop(EventQueue& in, BatchOutlet& out, size_t batchSize, size_t maxBatchBytes,
                     Clock::duration batchInterval, Clock::duration heartbeatInterval,
                     Clock::time_point start, BodyPool* pool)
    : in_(in),
      out_(out),
      batchSize_(std::max<size_t>(batchSize, 1)),
      maxBatchBytes_(std::max<size_t>(maxBatchBytes, 1)),
      ticker_(std::max(batchInterval, Clock::duration(1)), start),
      hbTicker_(std::max(heartbeatInterval, Clock::duration(1)), start),
      writer_(maxBatchBytes_, pool) {
  taken_.reserve(std::min(batchSize_, kChunk));
}

void BatchLoop::step(Clock::time_point now) {
  if (now >= ticker_.next()) {
    flush();
    ticker_.served(now);
  }
  if (now >= hbTicker_.next()) {
    out_.sendHeartbeat();
    hbTicker_.served(now);
  }
  collect();
}

void BatchLoop::collect() {
  if (!out_.hasRoom()) return;
  if (!hasTaken()) {
    in_.giveBack(taken_);
    next_ = 0;
    in_.take(taken_, std::min(kChunk, batchSize_ - writer_.events()));
  }
  while (hasTaken()) {
    if (add(taken_[next_++]) && !out_.hasRoom()) break;
  }
  if (!hasTaken()) {
    // Written: their JSON is all the batch keeps, and the sources fill them again.
    in_.giveBack(taken_);
    next_ = 0;
  }
}

bool BatchLoop::add(const Event& event) {
  writer_.add(event);
  bool flushed = false;
  const size_t bound = std::min(maxBatchBytes_, out_.bodyBytesCap());
  // The event took the body past the bound: the batch goes without it.
  if (writer_.events() > 1 && writer_.bytes() > bound) {
    out_.sendBatch(writer_.takeAllButLast());
    flushed = true;
  }
  // Full by count or by size (no next event could fit), or one event larger than the bound.
  if (writer_.events() >= batchSize_ || writer_.bytes() >= bound) {
    flush();
    flushed = true;
  }
  return flushed;
}

BatchLoop::Clock::time_point BatchLoop::nextTick() const {
  return std::min(ticker_.next(), hbTicker_.next());
}

void BatchLoop::flush() {
  if (writer_.events() == 0) return;
  out_.sendBatch(writer_.take());
}

}  // namespace agent
