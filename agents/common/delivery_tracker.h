// DeliveryTracker: for one followed file, which lines have events still on their way to
// the server, and so which byte offset may be saved without losing any of them.
//
// The follower reports how far it has read; a source registers each event it submits
// (track) and the sender acknowledges events once the server accepted their batch (ack),
// in any order and from any thread. The safe offset is the start of the oldest event not
// yet accepted, or the read offset when none is pending. Amortised O(1) per event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "common/delivery_token.h"
#include "common/stop_signal.h"

namespace agent {

class DeliveryTracker {
 public:
  // source names the events' origin in log lines ("filterlog", "suricata").
  explicit DeliveryTracker(std::string source = {}) : source_(std::move(source)) {}
  DeliveryTracker(const DeliveryTracker&) = delete;
  DeliveryTracker& operator=(const DeliveryTracker&) = delete;

  // A token for an event made from the line at [start, end); pending until acknowledged.
  DeliveryToken track(int64_t start, int64_t end);

  // The server accepted these events; tokens of other trackers are ignored.
  void ack(const DeliveryToken& token);
  void ack(std::span<const DeliveryToken> tokens);

  // How far the follower has read (lines handed over).
  void setReadOffset(int64_t offset);

  const std::string& source() const { return source_; }

  int64_t safeOffset() const;
  size_t pending() const;

  // Waits until nothing is pending (true) or the stop signal is raised (false); the
  // signal is looked at every `poll`.
  bool waitIdle(const StopSignal& stop, std::chrono::milliseconds poll) const;

  // A new file: nothing may be pending; reading starts over at offset.
  void reset(int64_t offset);

 private:
  void ackLocked(uint64_t seq);

  const std::string source_;
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  struct Pending {
    int64_t start;
    bool acked;
  };
  std::deque<Pending> pending_;  // in order of seq, from firstSeq_
  uint64_t firstSeq_ = 0;
  uint64_t nextSeq_ = 0;
  size_t unacked_ = 0;
  int64_t readOffset_ = 0;
};

}  // namespace agent
