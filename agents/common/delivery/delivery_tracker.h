// DeliveryTracker: for one source, which lines have events still on their way to the
// server, and so which byte offset of which file may be saved without losing any of them.
//
// The follower numbers the files it reads (a new number for each file, and for a file
// again after it was truncated); a source registers each event it submits (track) with
// its file's number and its line's offsets, and the sender acknowledges events once the
// server accepted their batch (ack), in any order and from any thread.
//
// Pending events are kept as runs of consecutive events, not one entry each: a source
// submits in order and batches take events in order, so an acknowledged batch removes a
// run, or the middle of one, and a batch held for long costs one run, whatever number of
// events are submitted and accepted behind it. Each run keeps the offset where its first
// line starts; when its head is acknowledged, the head's end stands in for the next
// line's start (lines between them made no event, so resuming there loses nothing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/base/stop_signal.h"
#include "common/delivery/delivery_token.h"

namespace agent {

class DeliveryTracker {
 public:
  // source names the events' origin in log lines ("filterlog", "suricata").
  explicit DeliveryTracker(std::string source = {}) : source_(std::move(source)) {}
  DeliveryTracker(const DeliveryTracker&) = delete;
  DeliveryTracker& operator=(const DeliveryTracker&) = delete;

  const std::string& source() const { return source_; }

  // A token for an event made from the line at [start, end) of file `file`; pending until
  // acknowledged. Files' events must be tracked in line order within each file.
  DeliveryToken track(uint64_t file, int64_t start, int64_t end);

  // The server accepted these events (or they can never be delivered); tokens of other
  // trackers, and tokens acknowledged before, are ignored.
  void ack(const DeliveryToken& token);
  void ack(std::span<const DeliveryToken> tokens);

  // Where the oldest pending event of `file` starts; nothing when none is pending.
  std::optional<int64_t> oldestPending(uint64_t file) const;

  // Events counted since the start: tracked, accepted by the server, and dropped as
  // undeliverable (dropped ones are acknowledged too, but not counted as accepted).
  struct Counts {
    uint64_t submitted = 0;
    uint64_t accepted = 0;
    uint64_t dropped = 0;
  };
  Counts counts() const;
  // The sender is about to acknowledge this event as one it could never deliver.
  void noteDropped(const DeliveryToken& token);

  size_t pending(uint64_t file) const;
  size_t pending() const;
  // Runs held: what the pending events cost.
  size_t runs() const;

  // For testing: one file (number 0) read by the test itself.
  // - A token for the line at [start, end) of file 0.
  DeliveryToken track(int64_t start, int64_t end) { return track(0, start, end); }
  // - How far the test has read, and the offset that may be saved: where the oldest
  //   pending event starts, or else how far it has read.
  void setReadOffset(int64_t offset);
  int64_t safeOffset() const;
  // - Waits until nothing is pending (true) or the stop signal is raised (false); the
  //   signal is looked at every `poll`.
  bool waitIdle(const StopSignal& stop, std::chrono::milliseconds poll) const;

 private:
  struct Run {
    uint64_t first;  // sequence numbers [first, end)
    uint64_t end;
    uint64_t file;
    int64_t start;  // no pending line of the run starts before this offset
  };

  void ackLocked(const DeliveryToken& token);

  const std::string source_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;  // for waitIdle
  std::deque<Run> runs_;                  // in order of sequence number
  uint64_t nextSeq_ = 0;
  size_t pending_ = 0;
  int64_t readOffset_ = 0;  // for safeOffset
  Counts counts_;
};

}  // namespace agent
