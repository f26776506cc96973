// SourceStatus: where a follower stands, for the status an operator asks for (SIGUSR1).
// The follower publishes a snapshot as it opens and whenever it stores its position (each
// second while it runs); any thread reads the latest one.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/delivery/delivery_tracker.h"
#include "common/follow/file_identity.h"

namespace agent {

class SourceStatus {
 public:
  struct Snapshot {
    bool running = false;  // a file is held
    std::string path;      // the file read last (the newest held); the name when none is
    std::optional<FileIdentity> file;
    int64_t readOffset = 0;  // into that file
    FilePosition saved;      // the position stored
    int64_t behind = 0;      // bytes the held files have past what was read of them
    uint64_t lines = 0;      // lines read (overlong ones and NUL runs included)
    size_t filesHeld = 0;
    // The tracker's counts at the same moment, so that a status never shows more events
    // submitted than lines read.
    DeliveryTracker::Counts counts;
  };

  void publish(Snapshot s) {
    std::lock_guard<std::mutex> lock(mu_);
    s_ = std::move(s);
  }
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace agent
