#include "common/batch_loop.h"

#include <algorithm>
#include <utility>

#include "common/json_writer.h"

namespace agent {

namespace {
// Room reserved up front for the buffer; a larger batch_size grows it as events come.
constexpr size_t kMaxReserved = 4096;
}  // namespace

BatchLoop::BatchLoop(EventQueue& in, BatchOutlet& out, size_t batchSize,
                     Clock::duration batchInterval, Clock::duration heartbeatInterval,
                     Clock::time_point start)
    : in_(in),
      out_(out),
      batchSize_(std::max<size_t>(batchSize, 1)),
      ticker_(std::max(batchInterval, Clock::duration(1)), start),
      hbTicker_(std::max(heartbeatInterval, Clock::duration(1)), start) {
  buf_.reserve(std::min(batchSize_, kMaxReserved));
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
  size_t want = std::min(kChunk, batchSize_ - buf_.size());
  if (in_.take(buf_, want) > 0 && buf_.size() >= batchSize_) flush();
}

BatchLoop::Clock::time_point BatchLoop::nextTick() const {
  return std::min(ticker_.next(), hbTicker_.next());
}

void BatchLoop::flush() {
  if (buf_.empty()) return;
  Batch batch;
  // Not reserved here: the writer sizes an empty body by what the events hold, close to
  // what it writes, while growing a reserved one would double it. Held bodies carry little
  // slack so.
  appendEventsJson(batch.body, buf_);
  batch.events = buf_.size();
  size_t tracked = static_cast<size_t>(std::count_if(
      buf_.begin(), buf_.end(), [](const Event& e) { return e.token.tracker != nullptr; }));
  batch.tokens.reserve(tracked);
  for (const Event& event : buf_) {
    if (event.token.tracker != nullptr) batch.tokens.push_back(event.token);
  }
  buf_.clear();
  out_.sendBatch(std::move(batch));
}

}  // namespace agent
