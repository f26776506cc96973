#include "common/pipeline/batcher.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/batch/batch_loop.h"

namespace agent {

namespace {

// About the batches in flight at once with a fast server: more would only sit idle.
constexpr size_t kPooledBodies = 4;

std::chrono::nanoseconds interval(std::chrono::nanoseconds override, int64_t seconds) {
  if (override > std::chrono::nanoseconds::zero()) return override;
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 1, kIntervalSecsLimit));
}

}  // namespace

Batcher::Batcher(std::shared_ptr<const Client> client, const Config& cfg, BatcherOptions options)
    : batchSize_(static_cast<size_t>(std::clamp<int64_t>(cfg.BatchSize, 1, kBatchSizeLimit))),
      maxBatchBytes_(
          static_cast<size_t>(std::clamp<int64_t>(cfg.MaxBatchBytes, 1, kMaxBatchBytesLimit))),
      batchInterval_(interval(options.batchInterval, cfg.BatchIntervalSecs)),
      heartbeatInterval_(interval(options.heartbeatInterval, cfg.HeartbeatIntervalSecs)),
      in_(4 * batchSize_),
      bodies_(kPooledBodies, maxBatchBytes_ + maxBatchBytes_ / 8) {
  // Room matters to the loop only while it waits at the bound, not while it waits for events.
  sender_ = std::make_unique<Sender>(
      std::move(client), options.sender, [this] { in_.wakeUnlessWaitingForEvents(); }, &bodies_);
}

Batcher::~Batcher() = default;

std::unique_ptr<Batcher> NewBatcher(std::shared_ptr<const Client> client, const Config& cfg,
                                    BatcherOptions options) {
  return std::unique_ptr<Batcher>(new Batcher(std::move(client), cfg, options));
}

bool Batcher::SubmitOrGiveUp(Event& event, const std::function<bool()>& keepWaiting) {
  return in_.pushOrGiveUp(event, keepWaiting, kSubmitPoll);
}

void Batcher::Stop() {
  stop_.raise();
  in_.wake();
}

void Batcher::Run() {
  using Clock = BatchLoop::Clock;
  BatchLoop loop(in_, *sender_, batchSize_, maxBatchBytes_,
                 std::chrono::duration_cast<Clock::duration>(batchInterval_),
                 std::chrono::duration_cast<Clock::duration>(heartbeatInterval_), Clock::now(),
                 &bodies_);
  for (;;) {
    if (stop_.raised()) {
      loop.collect();
      loop.finish();
      return;
    }
    loop.step(Clock::now());
    // Events kept from a chunk at the bound, and room again: write them without waiting.
    if (loop.hasTaken() && loop.wantsEvents()) continue;
    const Clock::time_point tick = loop.nextTick();
    in_.waitUntil(tick, loop.eventsWanted());
    // Fewer events than wanted do not end the wait: at a tick they join its flush.
    if (Clock::now() >= tick) loop.collect();
  }
}

}  // namespace agent
