// FollowLog: follows one growing text file by polling once a second and hands every
// complete line appended to it to a handler, keeping a position (a file's identity and a
// byte offset into it) that lets a later run resume where this one stopped.
//
// Files are followed by identity (file_identity.h), as a chain of held files in the order
// they were under the name: the oldest first, the file now under the name last.
//
// - Start: open the name read-only and regular files only (failure: the open message once,
//   and the follower ends without touching the position). Then the saved position:
//   - none (negative offset): start at the end of the file, at a line boundary, so the tail
//     of a line half written before the start is never shipped;
//   - an offset without identity (an older state file): applied to the file under the name;
//   - the file under the name has the saved identity: resume at the offset;
//   - otherwise the saved file is looked for among the regular files in the same directory
//     that look like its rotations (sharing the name's stem, never a compressed archive);
//     found, it is finished from the offset first, then the files rotated after it (by
//     modification time), then the file under the name from 0; gone (also when the name
//     holds its inode with other first bytes: reused, or copied and truncated), one log
//     line says so and the files modified since it was first held are read from 0.
//   An offset past the end of its file reads that file from 0 (it was truncated). No offset
//   is ever applied to a file it does not belong to.
// - Each tick, every held file is drained in order, each first checked for truncation: a
//   file now shorter than what was read of it, or whose first bytes changed, is read again
//   from 0 (as a new file in the chain). Each tick, every second of a long drain and every
//   second while a line's event waits in Submit: a different file under the name (device
//   and inode, following symlinks) is a rotation whatever its size: it is opened at once and
//   appended to the chain, at most maxFiles open (past that, one log line names the file not yet
//   followed, and it is opened once there is room; a name that cannot be opened logs the reopen
//   message once and is tried again each second). A rotated file stays open and drained until it
//   has been quiet for quietPeriod (late writers lose nothing); then its trailing fragment is
//   handed over as it is and it is closed. It leaves the chain once all its events were accepted.
// - The position stored is that of the oldest file in the chain: the start of its oldest
//   event not yet accepted, or its read offset; it moves to the next file only when the
//   oldest has left the chain.
// - A line longer than maxLineBytes is not kept, and a run of NUL bytes ends the line before
//   it (line_reader.h): each is one log line, and counts as read.
//   An allocation failure while handling a line drops that line with a log line.
// - Stop is seen between ticks, every second of a drain and while waiting in Submit; it
//   stores the position and ends. A line whose event could not be submitted before the
//   stop is not counted.
//
// Error texts name the operation, the path and the system's reason:
// "open /var/log/x.log: no such file or directory".
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/delivery_tracker.h"
#include "common/event.h"
#include "common/file_identity.h"
#include "common/line_reader.h"
#include "common/source_status.h"
#include "common/stop_signal.h"
#include "common/unique_fd.h"

namespace agent {

class Follower;

// One line as handed over: its bytes (newline included, when it has one) and where it lies.
// The text is valid only during the handler's call.
struct LineRef {
  std::string_view text;
  int64_t start = 0;
  int64_t end = 0;

  // Hands on an event made from this line, with its delivery token, through FollowSpec's
  // submit; while that waits, the follower goes on checking the name and storing its
  // position. False when the stop came first: the line then counts as not read.
  bool submit(Event event) const;

  Follower* follower = nullptr;
  uint64_t file = 0;
};

// Hands on an event; while it must wait it calls keepWaiting now and then, and gives up
// (false, the event not taken) when that says no.
using EventSubmit = std::function<bool(Event& event, const std::function<bool()>& keepWaiting)>;

struct FollowSpec {
  using Clock = std::chrono::steady_clock;

  std::string path;
  std::string name;  // the source, in the follower's own log lines: "filterlog"
  std::function<FilePosition()> getPosition;             // once, after the first open
  std::function<void(const FilePosition&)> setPosition;  // each tick, each second, at stop
  std::function<void(const LineRef&)> handleLine;
  EventSubmit submit;  // where LineRef::submit sends events; empty: taken at once
  // {fmt} formats with one placeholder for the platform's error text.
  std::string openFailedFormat;
  std::string reopenFailedFormat;
  // Events made from lines are acknowledged here; owned by the caller, outliving the
  // batcher. nullptr: the follower keeps its own.
  DeliveryTracker* tracker = nullptr;
  size_t maxLineBytes = LineReader::kDefaultMaxLineBytes;
  // Open files are cheap (a descriptor; a read buffer only while there is something to
  // read), and a file not opened before newsyslog deletes it is lost: during an outage every
  // rotation adds one.
  size_t maxFiles = 64;
  Clock::duration quietPeriod = std::chrono::seconds(5);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The clock of files' modification times.
  // Where the follower publishes how it stands; nullptr: nowhere.
  SourceStatus* status = nullptr;
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
};

// Runs on the calling thread until stop is raised or the file cannot be opened.
void FollowLog(const FollowSpec& options, const StopSignal& stop);

// The steps FollowLog is made of, so that tests drive it tick by tick.
class Follower {
 public:
  using Clock = FollowSpec::Clock;
  static constexpr std::chrono::seconds kTickPeriod{1};

  Follower(const FollowSpec& options, const StopSignal& stop,
           size_t readSize = LineReader::kDefaultReadSize);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Opens the file and finds where to resume. False when the open failed (the open
  // message is logged): the follower has ended.
  bool open();

  // Drains every held file, checks for truncation and rotation, closes quiet rotated
  // files, stores the position. False when the stop was seen during it.
  bool tick();

  // Stores the position; the caller ends.
  void stop();

  // The position stored last, or that would be stored now.
  FilePosition position() const;
  // Bytes of the newest held file handed over (its read offset).
  int64_t offset() const;
  // Files in the chain (open or waiting for their events).
  size_t filesHeld() const { return chain_.size(); }

 private:
  friend struct LineRef;
  struct HeldFile;

  bool drain(size_t index);
  bool handOver(size_t index, std::string_view text);
  // Passes over an overlong line or a NUL run the reader reported, with its log line.
  void skip(HeldFile& file, LineReader::Result r);
  bool submit(const LineRef& line, Event& event);
  bool keepWaiting();
  void everySecond();
  bool checkTruncation(size_t& index);
  void checkName();
  bool retire();
  void store();
  HeldFile& adopt(UniqueFd fd, const struct stat& st, std::string path, int64_t offset);
  void findRotated(const FilePosition& saved, UniqueFd current, const struct stat& currentSt);
  void logFailure(const std::string& format, const std::string& error) const;
  void adoptMissed(const struct stat& next, std::chrono::system_clock::time_point since);
  bool wasHeld(const std::string& path, const struct stat& st) const;
  std::string resolvedName() const;
  void noteStem(const std::string& stem);
  void noteName();
  void logOnce(const std::string& message);
  void logReopenFailure(const std::string& error);

  const FollowSpec spec_;
  const StopSignal& stop_;
  const size_t readSize_;
  DeliveryTracker ownTracker_;  // used when the options bring none
  DeliveryTracker* tracker_;
  std::deque<std::unique_ptr<HeldFile>> chain_;
  uint64_t nextNumber_ = 0;
  Clock::time_point lastSecond_{};
  static constexpr size_t kMaxStems = 4;
  static constexpr size_t kMaxRemembered = 256;
  // The identity of every file held in this run, the newest last.
  std::vector<FileIdentity> held_;
  std::chrono::system_clock::time_point lastLook_{};  // when the name was looked at last
  std::vector<std::string> stems_;  // of the names the log has had, the newest last
  bool refused_ = false;            // an event was not taken before the stop
  uint64_t lines_ = 0;
  std::string lastLogged_;  // the last once-only message, so a repeated failure logs once
};

}  // namespace agent
