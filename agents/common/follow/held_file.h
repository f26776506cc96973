// HeldFile: one file of a follower's chain (held_chain.h). A held file is open (read on each
// tick), waiting to be opened (a file that could not be opened yet: kept in its place, tried
// again each second), or closed (read to its end, or given up: it waits only for its events'
// acceptance before it leaves the chain).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/base/unique_fd.h"
#include "common/follow/file_identity.h"
#include "common/follow/line_reader.h"

namespace agent {

struct HeldFile {
  using Clock = std::chrono::steady_clock;

  uint64_t fileNumber = 0;  // the delivery tracker's number for this file
  FileIdentity id;
  std::string path;  // the name it was found under
  UniqueFd fd;
  std::unique_ptr<LineReader> reader;
  int64_t offset = 0;    // lines handed over (or skipped)
  int64_t modified = 0;  // its modification time when first held
  uint64_t seenBytes = 0;
  Clock::time_point lastGrowth{};
  Clock::time_point adoptedAt{};
  bool grown = false;     // something was read of it since it was adopted
  bool closed = false;    // for good: read to its end, or given up
  std::string openError;  // waiting to be opened: why the last try failed
  // Its first bytes (up to kHeadBytes, within what the identity covers), learnt at the
  // first read check: each later read compares them, cheaper than the identity's hash.
  static constexpr size_t kHeadBytes = 64;
  std::string head;

  bool open() const { return fd.valid(); }
  bool waiting() const { return !fd.valid() && !closed; }
};

}  // namespace agent
