// FollowLog: follows one growing text file by polling once a second and hands every
// complete line appended to it to a handler, keeping a byte offset that lets a later run
// resume where this one stopped.
//
// - Start: open read-only (failure: the open message once, and the follower ends without
//   touching the offset); a negative saved offset means the size of the opened file;
//   seek there.
// - Each tick: hand over every complete line; then store the safe offset (the tracker's:
//   never past a line whose event the server has not accepted); then the shrink check by
//   name. A file now smaller than the offset was truncated or replaced: the held file is
//   drained to its end once more, the follower waits (still honouring stop) until every
//   event of it was accepted, then opens the name again and reads from 0. A failed reopen
//   logs the reopen message once and ends the follower.
// - A trailing fragment without a newline is kept back, uncounted, until its newline
//   arrives; only when its file is replaced is it handed over as it is.
// - Stop is seen between ticks only; it stores the safe offset and ends.
//
// Error texts name the operation, the path and the system's reason:
// "open /var/log/x.log: no such file or directory".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/delivery_tracker.h"
#include "common/line_reader.h"
#include "common/stop_signal.h"
#include "common/unique_fd.h"

namespace agent {

// One line as handed over: its bytes (newline included, when it has one) and where it lies.
// The text is valid only during the handler's call.
struct LineRef {
  std::string_view text;
  int64_t start = 0;
  int64_t end = 0;
  DeliveryTracker* tracker = nullptr;

  // Registers an event made from this line; put the token into the event before Submit.
  DeliveryToken track() const { return tracker ? tracker->track(start, end) : DeliveryToken{}; }
};

struct FollowSpec {
  std::string path;
  std::function<int64_t()> getOffset;              // called once, after the first open
  std::function<void(int64_t)> setOffset;          // after every tick's drain, and at stop
  std::function<void(const LineRef&)> handleLine;  // may block (Submit)
  // {fmt} formats with one placeholder for the platform's error text.
  std::string openFailedFormat;
  std::string reopenFailedFormat;
  // Events made from lines are acknowledged here; owned by the caller, outliving the
  // batcher. nullptr: the follower keeps its own and stores the read offset.
  DeliveryTracker* tracker = nullptr;
};

// Runs on the calling thread until stop is raised or the file cannot be opened.
void FollowLog(const FollowSpec& options, const StopSignal& stop);

// The steps FollowLog is made of, so that tests drive it tick by tick without a clock.
class Follower {
 public:
  static constexpr std::chrono::seconds kTickPeriod{1};

  Follower(const FollowSpec& options, const StopSignal& stop,
           size_t readSize = LineReader::kDefaultReadSize);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Opens the file, fetches the saved offset and seeks there. False when the open failed
  // (the open message is logged): the follower has ended.
  bool open();

  // Drain, store the safe offset, shrink check. False when the follower has ended: the
  // reopen failed, or stop was raised while waiting for the old file's events.
  bool tick();

  // Stores the safe offset; the caller ends.
  void stop();

  // Bytes of the held file handed over (the read offset).
  int64_t offset() const { return offset_; }

 private:
  void drain();
  void handOver(std::string_view text);
  void store();
  bool replaceFile();
  void logFailure(const std::string& format, const std::string& error) const;

  const FollowSpec spec_;
  const StopSignal& stop_;
  DeliveryTracker ownTracker_;  // used when the options brings none
  DeliveryTracker* tracker_;
  UniqueFd file_;
  LineReader reader_;
  int64_t offset_ = 0;
};

}  // namespace agent
