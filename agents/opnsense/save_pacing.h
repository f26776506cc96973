// SavePacing: when the resume state both sources share is written. Each write is a file
// created, synced, renamed and its directory synced: on a firewall's SSD, eMMC or CF card
// that wear counts, while a saved offset that lags loses nothing (a restart reads again from
// the older offset; the server may see duplicates, which delivery allows).
//
// - Nothing differs from what is on disk: no write.
// - Only offsets moved (or a file's identity learnt more of its first bytes, which the saved
//   one still matches): a write once `interval` has passed since the last one, or since the
//   start.
// - Anything else (a source's file, the files done with, the names a log has had): at once.
//   So is a write asked for at once (the stop), and the next one after a failed save, which
//   is tried again at each update until it works.
#pragma once

#include <chrono>

namespace agent {

enum class StateChange {
  None,     // the record is what is on disk
  Offsets,  // only offsets moved: on disk it only lags
  More,     // a file taken or done with: what a restart reads depends on it
};

class SavePacing {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kOffsetInterval = std::chrono::seconds(5);

  explicit SavePacing(Clock::time_point start, Clock::duration interval = kOffsetInterval)
      : interval_(interval), lastWrite_(start) {}

  // Whether a record so changed is written at `now`.
  bool due(StateChange change, bool atOnce, Clock::time_point now) const {
    if (change == StateChange::None) return false;
    if (change == StateChange::More || atOnce || failed_) return true;
    return now - lastWrite_ >= interval_;
  }

  // What became of a write made at `now`.
  void wrote(Clock::time_point now) {
    lastWrite_ = now;
    failed_ = false;
  }
  void failed() { failed_ = true; }

 private:
  Clock::duration interval_;
  Clock::time_point lastWrite_;
  bool failed_ = false;
};

}  // namespace agent
