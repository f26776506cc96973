// FollowLog: follows one growing text file by polling once a second and hands every
// complete line appended to it to a handler, keeping a position (a file's identity and a
// byte offset into it) that lets a later run resume where this one stopped.
//
// Files are followed by identity (file_identity.h), as a chain of held files in the order
// they were rotated in: the oldest first, the file now under the name last (held_chain.h).
// The code is in parts: follower.cpp (start, tick, reading and handing over),
// follower_chain.cpp (looking for files rotated in, truncation, retiring), start_search.h
// (where a start begins, a pure function of the saved position and the files found).
//
// - Start: the name is opened read-only, regular files only, and the related files beside
//   it are listed (related_files.h); start_search.h decides what is read from where (with no
//   saved position and the name missing, the newest related file from its end). A name
//   missing or not openable logs the open message once and the source goes on: it finishes
//   the saved file if it is found beside the name and looks for the name every second. A
//   file of the plan that cannot be opened is logged, kept in its place and tried again each
//   second; only a file gone from the disk is given up (with a log line).
// - Each second (each tick, every second of a long drain and while a line's event waits in
//   Submit) the name and the related files beside it are looked at: a file under the name or
//   beside it that is neither held, nor done with, nor a copy of a held file, nor (beside the
//   name) empty, was rotated in: it is opened at once and appended in the order of rotation. A file
//   done with that has grown past where it was left (a late writer) is taken again from there. At
//   most maxFiles are open: past that one log line says so, and what waits is taken, in order, once
//   there is room. So on OPNsense's layout a day's file is followed as soon as it is written to,
//   whether or not latest.log points at it yet.
// - Each tick every held file is drained in order, each first checked for truncation (also
//   right after each wait in Submit, and each read compares the file's first bytes): a file now
//   shorter than what was read of it, or whose first bytes changed, was copied and truncated or
//   rewritten. What it held before is read on from the copy beside it when one holds the same first
//   bytes and is long enough; otherwise its fragment is handed over as it is and it is done. What
//   it holds now is read from 0 as a file of its own, after the old content.
// - A file no longer under the name is retired once it has been quiet for quietPeriod and
//   a file after it has grown since it was rotated in (a writer that reopens late loses
//   nothing), or successorWait (a minute) has passed since that file came: its trailing
//   fragment is handed over as it is and it is closed. It leaves the chain once all its events were
//   accepted.
// - The position stored is that of the oldest file in the chain: the start of its oldest
//   event not yet accepted, or its read offset; it moves to the next file only when the
//   oldest has left the chain. With it go the identities of the related files done with, so
//   that a start after a stop of any length, and any clock step, reads exactly the others.
//   A file done with is forgotten only once two complete listings in a row have not shown it
//   (one read while a file is renamed may miss it), never for their number.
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

#include "common/base/config.h"
#include "common/base/stop_signal.h"
#include "common/base/unique_fd.h"
#include "common/delivery/delivery_tracker.h"
#include "common/event/event.h"
#include "common/follow/file_identity.h"
#include "common/follow/held_chain.h"
#include "common/follow/line_reader.h"
#include "common/follow/related_files.h"
#include "common/follow/source_status.h"
#include "common/follow/start_search.h"

namespace agent {

class Follower;

// One line as handed over: its bytes (newline included, when it has one) and where it lies.
// The text is valid only during the handler's call.
struct LineRef {
  std::string_view text;
  int64_t start = 0;
  int64_t end = 0;

  // Hands on an event made from this line, with its delivery token, through FollowOptions's
  // submit; while that waits, the follower goes on checking the name and storing its
  // position. False when the stop came first: the line then counts as not read.
  bool submit(Event event) const;

  Follower* follower = nullptr;
  uint64_t fileNumber = 0;  // the tracker's number for its file
};

// Hands on an event; while it must wait it calls keepWaiting now and then, and gives up
// (false, the event not taken) when that says no.
using EventSubmit = std::function<bool(Event& event, const std::function<bool()>& keepWaiting)>;

struct FollowOptions {
  using Clock = std::chrono::steady_clock;

  std::string path;
  std::string name;  // the source, in the follower's own log lines: "filterlog"
  std::function<FilePosition()> getPosition;             // once, as it opens
  std::function<void(const FilePosition&)> setPosition;  // each tick, each second, at stop
  std::function<void(const LineRef&)> handleLine;
  EventSubmit submit;  // where LineRef::submit sends events; empty: taken at once
  // {fmt} formats with one placeholder for the platform's error text.
  std::string openFailedFormat;
  std::string reopenFailedFormat;
  // Events made from lines are acknowledged here; owned by the caller, outliving every
  // event handed on through submit (the batcher's sender acknowledges them). nullptr only
  // where submit is empty or done with each event when it returns (tests): the follower
  // then keeps its own.
  DeliveryTracker* tracker = nullptr;
  size_t maxLineBytes = static_cast<size_t>(kDefaultMaxLineBytes);
  // Open files are cheap (a descriptor; a read buffer only while there is something to
  // read), and a file not opened before newsyslog deletes it is lost: during an outage every
  // rotation adds one.
  size_t maxFiles = 64;
  Clock::duration quietPeriod = std::chrono::seconds(5);
  // A rotated file none of whose successors has grown is done with after this all the same.
  Clock::duration successorWait = std::chrono::minutes(1);
  // Where the follower publishes how it stands; nullptr: nowhere.
  SourceStatus* status = nullptr;

  // For testing: the clocks, which tests step by hand.
  // Ticks, quiet periods and waits.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // The clock of files' modification times: only to let a file quiet since long before the
  // start be done with at once, never to choose or skip one.
  std::function<std::chrono::system_clock::time_point()> wallNow = [] {
    return std::chrono::system_clock::now();
  };
};

// Runs on the calling thread until stop is raised.
void FollowLog(const FollowOptions& options, const StopSignal& stop);

// The steps FollowLog is made of, so that tests drive it tick by tick.
class Follower {
 public:
  using Clock = FollowOptions::Clock;
  static constexpr std::chrono::seconds kTickPeriod{1};

  Follower(const FollowOptions& options, const StopSignal& stop);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Opens the file and finds where to resume. A name that cannot be opened is logged and
  // looked for again each second.
  void open();

  // Drains every held file, checks for truncation and rotation, closes quiet rotated
  // files, stores the position. False when the stop was seen during it.
  bool tick();

  // Stores the position a last time; the caller then ends.
  void finish();

  // For testing: reads of readSize bytes, not LineReader's default (the benchmark compares
  // sizes; tiny reads cut lines anywhere).
  Follower(const FollowOptions& options, const StopSignal& stop, size_t readSize);

 private:
  friend struct LineRef;
  // A file remembered as done with: what it was when left, and how far it was read.
  struct Remembered {
    FileIdentity id;
    int64_t end = 0;
    bool copy = false;    // a copy of a held file, not read itself: a truncated file's content
    unsigned unseen = 0;  // complete listings in a row that did not show it
  };

  // follower.cpp
  // The position stored last, or that would be stored now.
  FilePosition position() const;
  bool drain(size_t index);
  bool handOver(size_t index, std::string_view text, bool checkAfterWait = true);
  // Passes over an overlong line or a NUL run of `length` bytes the reader reported, with its
  // log line.
  void skip(HeldFile& file, LineReader::Found r, int64_t length);
  bool submit(const LineRef& line, Event& event);
  bool keepWaiting();
  void everySecond();
  // Publishes the status and, with save, stores the position.
  void store(bool save = true);
  void logFailure(const std::string& format, const std::string& error) const;
  void logOnce(const std::string& message);
  void logReopenFailure(const std::string& error);
  void logStart(const StartPlan& plan, const FilePosition& saved);

  // follower_chain.cpp
  HeldFile& adopt(UniqueFd fd, const struct stat& fileStat, std::string path, int64_t offset);
  HeldFile& adoptWaiting(const RelatedFile& file, std::optional<FileIdentity> id, int64_t offset);
  bool takeListed(const RelatedFile& file, int64_t offset, bool underName);
  void lookAround();
  void retryOpens();
  bool checkTruncation(size_t index);
  bool unchanged(const HeldFile& file, const struct stat& fileStat) const;
  void newReader(HeldFile& file);
  void watchReads(HeldFile& file);
  bool findCopy(HeldFile& file);
  bool retire();
  void remember(const FileIdentity& id, int64_t end, bool copy = false);
  const Remembered* findRemembered(const RelatedFile& file) const;
  std::vector<std::string> dirs() const;
  std::string resolvedName() const;
  void noteStem(const std::string& stem);
  void noteName();
  void relist();
  void forgetGone();

  const FollowOptions options_;
  const StopSignal& stop_;
  const size_t readSize_;
  DeliveryTracker ownTracker_;  // used when the options bring none
  DeliveryTracker* tracker_;
  HeldChain chain_;
  Clock::time_point lastSecond_{};
  static constexpr size_t kMaxStems = 4;
  // Files done with in this run or at its start, the newest last, remembered and saved for
  // as long as a listing shows them: however many day files the directory keeps. One
  // forgotten while still there would be read again from its start.
  std::vector<Remembered> remembered_;
  // remembered_ by device and inode, made when first needed after a change.
  mutable std::vector<std::pair<FileKey, size_t>> rememberedIndex_;
  std::vector<RelatedFile> listing_;      // the related files at the last look
  std::optional<struct stat> underName_;  // the file under the name at the last look
  std::vector<std::string> stems_;  // series keys of the names the log has had, the newest last
  bool refused_ = false;            // an event was not taken before the stop
  bool waited_ = false;             // an event waited in Submit since the last check
  bool atBound_ = false;            // files wait for room: logged once
  bool compressedSaid_ = false;
  uint64_t lines_ = 0;
  std::string lastLogged_;  // the last once-only message, so a repeated failure logs once
  std::string startError_;  // why the name could not be opened at the start
};

}  // namespace agent
