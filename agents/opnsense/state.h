// The resume state: how many bytes of each source file were read (and, with at-least-once
// delivery, accepted by the server), so that a restart goes on where the last run stopped.
// A negative offset means no position is saved; the agent writes -1 for it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace agent {

struct state {
  int64_t FilterLogOffset = -1;
  int64_t SuricataOffset = -1;
};

// Never fails, never logs: what the file does not give as an integer stays -1. Only a
// regular file of at most a mebibyte is read; anything else counts as malformed.
state loadState(const std::string& path);

// The four-line file, written to path + ".tmp" (mode 0600), flushed to stable storage and
// renamed over path. Every failure is silent.
void saveState(const std::string& path, state s);

// The one record both sources share; one lock serialises every read, update and save.
class SharedState {
 public:
  explicit SharedState(state initial) : st_(initial) {}

  int64_t filterLogOffset() const;
  int64_t suricataOffset() const;
  // Sets one offset and saves the whole record, under the lock.
  void setFilterLogOffset(int64_t offset, const std::string& statePath);
  void setSuricataOffset(int64_t offset, const std::string& statePath);
  state snapshot() const;

 private:
  mutable std::mutex mu_;
  state st_;
};

}  // namespace agent
