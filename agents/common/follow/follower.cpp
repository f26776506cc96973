#include "common/follow/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/base/file_io.h"
#include "common/base/logger.h"
#include "common/base/os_error.h"
#include "common/base/path_names.h"
#include "common/base/ticker.h"
#include "common/follow/held_chain.h"
#include "common/follow/start_search.h"

namespace agent {

namespace {

// Where reading starts in a file of `size` bytes with no saved position: just after its
// last newline, so that a line being written at the start is read whole once it ends.
// When no newline lies within the last maxLine bytes, the end (the line is overlong).
int64_t lineStartBefore(int fd, int64_t size, size_t maxLine, bool& insideOverlong) {
  insideOverlong = false;
  char buf[4096];
  int64_t pos = size;
  // One byte further back than maxLine: a newline there leaves a fragment of maxLine bytes,
  // which is not overlong.
  int64_t floor = std::max<int64_t>(0, size - static_cast<int64_t>(maxLine) - 1);
  while (pos > floor) {
    int64_t from = std::max<int64_t>(floor, pos - static_cast<int64_t>(sizeof buf));
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(pos - from), static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return size;
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return from + i;
    }
    pos = from;
  }
  if (floor == 0) return 0;
  insideOverlong = true;
  return size;
}

std::string names(const std::vector<std::string>& paths, size_t from, size_t count) {
  std::string text;
  size_t listed = 0;
  for (size_t i = from; i < from + count && i < paths.size(); ++i) {
    if (++listed > 8) {
      text += fmt::format("{} more, ", std::min(count, paths.size() - from) - 8);
      break;
    }
    text += baseName(paths[i]) + ", ";
  }
  return text;
}

}  // namespace

bool LineRef::submit(Event event) const {
  return follower->submit(*this, event);
}

Follower::Follower(const FollowOptions& options, const StopSignal& stop)
    : Follower(options, stop, LineReader::kDefaultReadSize) {}

Follower::Follower(const FollowOptions& options, const StopSignal& stop, size_t readSize)
    : options_(options),
      stop_(stop),
      readSize_(readSize),
      tracker_(options.tracker != nullptr ? options.tracker : &ownTracker_) {}

Follower::~Follower() = default;

void Follower::open() {
  lastSecond_ = options_.now();
  FilePosition saved = options_.getPosition ? options_.getPosition() : FilePosition{};
  for (const std::string& stem : saved.stems) noteStem(stem);
  noteName();

  struct stat fileStat {};
  std::string error;
  UniqueFd fd = openRegular(options_.path, fileStat, error);
  std::optional<RelatedFile> current;
  if (fd.valid()) {
    current = relatedFileOf(resolvedName(), fd.get(), fileStat);
    underName_ = fileStat;
  } else {
    // Missing for a moment (a rotation, a link re-made), or its writer not up yet: the
    // source goes on and looks for it each second.
    logFailure(options_.openFailedFormat, error);
    startError_ = error;
  }
  relist();
  std::vector<RelatedFile> related = listing_;
  if (current) {
    std::erase_if(related, [&](const RelatedFile& f) { return f.key() == current->key(); });
  }
  auto slack = std::chrono::duration_cast<std::chrono::seconds>(options_.quietPeriod).count() + 1;
  StartPlan plan = planStart(saved, current, std::move(related), slack);
  for (const FileIdentity& id : plan.known) remember(id, 0);
  // Known files are done with where they were left, as saved (what a late writer added
  // while the agent was stopped is read); without that, up to their size now. A writer still
  // adding to one is read on.
  for (Remembered& d : remembered_) {
    auto f = std::find_if(listing_.begin(), listing_.end(),
                          [&](const RelatedFile& l) { return isKnownAs(d.id, l); });
    if (f == listing_.end()) continue;
    d.end = f->size;
    if (saved.known && saved.knownEnds.size() == saved.known->size()) {
      for (size_t k = 0; k < saved.known->size(); ++k) {
        if ((*saved.known)[k] == d.id) d.end = std::min(d.end, saved.knownEnds[k]);
      }
    }
  }

  for (size_t i = 0; i < plan.read.size(); ++i) {
    const StartFile& s = plan.read[i];
    // Room is kept for the file under the name; what does not fit waits, in order.
    if (!s.underName && chain_.openCount() + 1 >= options_.maxFiles) continue;
    if (s.underName || s.offset == StartFile::kAtLastLine) {
      UniqueFd held = s.underName ? std::move(fd) : UniqueFd();
      struct stat heldStat = fileStat;
      std::string heldError;
      if (!s.underName) {
        // The newest of the series while the name is missing.
        held = openRegular(s.file.path, heldStat, heldError);
        if (!held.valid() || FileKey::of(heldStat) != s.file.key()) {
          takeListed(s.file, s.file.size, false);
          continue;
        }
      }
      int64_t offset = s.offset;
      bool insideOverlong = false;
      if (offset == StartFile::kAtLastLine) {
        offset = lineStartBefore(held.get(), static_cast<int64_t>(heldStat.st_size),
                                 options_.maxLineBytes, insideOverlong);
      }
      HeldFile& file =
          adopt(std::move(held), heldStat, s.underName ? options_.path : s.file.path, offset);
      if (insideOverlong) file.reader->dropToNewline();
      continue;
    }
    if (!takeListed(s.file, s.offset, false) && s.saved && saved.file) {
      chain_.back().id = *saved.file;
    }
    // Quiet since long before the start: done with once read, unless its successor lags.
    HeldFile& file = chain_.back();
    auto age = options_.wallNow() - std::chrono::system_clock::from_time_t(s.file.mtimeSec);
    if (age >= options_.quietPeriod) file.lastGrowth -= options_.quietPeriod;
  }
  logStart(plan, saved);
  if (chain_.openCount() >= options_.maxFiles) lookAround();  // logs what waits
  store(/*save=*/false);  // a status asked for in the first second tells where it stands
}

// Said only when the start does more than read on in the file under the name: what is read
// from where, in order, and which files were left out as done with.
void Follower::logStart(const StartPlan& plan, const FilePosition& saved) {
  bool plain = !plan.savedGone && plan.read.size() <= 1 &&
               (plan.read.empty() || plan.read.front().underName);
  if (plain) return;
  std::string read;
  bool nameRead = false;
  for (const StartFile& s : plan.read) {
    std::string name = baseName(s.file.path);
    if (s.underName && name != baseName(options_.path))
      name += " (" + baseName(options_.path) + ")";
    nameRead = nameRead || s.underName;
    std::string from = s.offset == StartFile::kAtLastLine ? std::string("from its end")
                       : s.offset == 0                    ? std::string("from its start")
                                                          : fmt::format("from offset {}", s.offset);
    // The first by its path, the others by their names beside it.
    if (read.empty()) name = s.underName ? options_.path : s.file.path;
    read += (read.empty() ? "" : ", ") + name + " " + from;
  }
  if (!nameRead)
    read += (read.empty() ? "" : ", then ") + baseName(options_.path) + " once it is there";
  std::string leftOut;
  if (!plan.leftOut.empty()) {
    leftOut = names(plan.leftOut, 0, plan.leftOut.size());
    leftOut = " (done with, left out: " + leftOut.substr(0, leftOut.size() - 2) + ")";
  }
  if (plan.savedGone) {
    Logger::Printf(
        "{}: the file of the saved position (offset {}) is gone, what it held after that "
        "offset could not be read; reading {}{}",
        options_.name, saved.offset, read, leftOut);
  } else {
    Logger::Printf("{}: resuming at the saved position: reading {}{}", options_.name, read,
                   leftOut);
  }
}

bool Follower::tick() {
  lookAround();
  lastSecond_ = options_.now();
  // Indices stay valid: files are only appended, or put right after the one checked.
  for (size_t i = 0; i < chain_.size(); ++i) {
    // Right before each file is read on, not once a tick: the files before it may take
    // long to drain, and a file rewritten meanwhile must not be read on from its offset.
    if (!checkTruncation(i) || !drain(i)) return false;
  }
  if (!retire()) return false;
  store();
  return !stop_.raised();
}

void Follower::finish() {
  store();
}

bool Follower::drain(size_t index) {
  unsigned lines = 0;
  for (;;) {
    HeldFile& file = chain_[index];
    if (!file.open()) return true;
    std::string_view line;
    LineReader::Found r = file.reader->next(line);
    if (r == LineReader::Found::None && file.reader->readRefused()) {
      // Truncated under the read: what it held goes on from its copy, or ends here.
      const size_t held = chain_.size();
      if (!checkTruncation(index)) return false;
      if (chain_.size() != held) continue;
      return true;  // the check saw it differently a moment later: read at the next tick
    }
    if (r == LineReader::Found::None) {
      file.reader->release();  // many files may be held, most of them with nothing to read
      if (file.reader->bytesRead() != file.seenBytes) {
        file.seenBytes = file.reader->bytesRead();
        file.lastGrowth = options_.now();
        file.grown = true;
        extendFingerprint(file.id, file.fd.get(), file.offset + file.reader->fragmentBytes());
      }
      return true;
    }
    // The identity covers what was read before the line is handed over (and may wait):
    // a truncation meanwhile then shows in the first bytes, however few there were.
    if (file.id.fingerprintBytes < FileIdentity::kFingerprintBytes) {
      extendFingerprint(
          file.id, file.fd.get(),
          file.offset + static_cast<int64_t>(line.size()) + file.reader->fragmentBytes());
    }
    if (r != LineReader::Found::Line) {
      skip(file, r, file.reader->skippedBytes());
    } else if (!handOver(index, line)) {
      return false;
    }
    // A long backlog still stores its position, sees the name and the stop every second.
    if (++lines % 256 == 0 && options_.now() - lastSecond_ >= kTickPeriod) {
      everySecond();
      if (stop_.raised()) return false;
    }
  }
}

bool Follower::handOver(size_t index, std::string_view text, bool checkAfterWait) {
  HeldFile& file = chain_[index];
  LineRef ref{text, file.offset, file.offset + static_cast<int64_t>(text.size()), this,
              file.fileNumber};
  if (options_.handleLine) {
    try {
      options_.handleLine(ref);
    } catch (const std::bad_alloc&) {
      Logger::Printf("{}: out of memory for the line at offset {} of {} ({} bytes): dropped",
                     options_.name, ref.start, file.path, text.size());
    }
  }
  if (refused_) return false;  // the stop came while the event waited: not read
  chain_[index].offset = ref.end;
  ++lines_;
  // The file may have been truncated while the event waited: checked before reading on.
  if (waited_ && checkAfterWait) {
    waited_ = false;
    return checkTruncation(index);
  }
  return true;
}

void Follower::skip(HeldFile& file, LineReader::Found r, int64_t length) {
  if (r == LineReader::Found::NulRun) {
    Logger::Printf("{}: {} NUL bytes at offset {} of {}: skipped", options_.name, length,
                   file.offset, file.path);
  } else {
    Logger::Printf(
        "{}: line at offset {} of {} is {} bytes long, over max_line_bytes ({}): skipped",
        options_.name, file.offset, file.path, length, options_.maxLineBytes);
  }
  file.offset += length;
  ++lines_;
}

bool Follower::submit(const LineRef& line, Event& event) {
  event.token = tracker_->track(line.fileNumber, line.start, line.end);
  bool taken = true;
  try {
    if (options_.submit) taken = options_.submit(event, [this] { return keepWaiting(); });
  } catch (...) {
    tracker_->ack(event.token);
    throw;
  }
  if (!taken) {
    // Not handed on: the line is read again at the next start.
    tracker_->ack(event.token);
    refused_ = true;
  }
  return taken;
}

bool Follower::keepWaiting() {
  waited_ = true;
  if (options_.now() - lastSecond_ >= kTickPeriod) everySecond();
  return !stop_.raised();
}

void Follower::everySecond() {
  lastSecond_ = options_.now();
  lookAround();
  store();
}

FilePosition Follower::position() const {
  if (chain_.empty()) return {};
  const HeldFile& oldest = chain_.front();
  std::vector<FileIdentity> known;
  std::vector<int64_t> ends;
  known.reserve(remembered_.size() + chain_.size());
  ends.reserve(remembered_.size() + chain_.size());
  // Every file remembered is still listed, or was a moment ago (forgetGone); one still held
  // is saved below with what of it was accepted.
  for (const Remembered& d : remembered_) {
    if (!chain_.holds(d.id.key()) && !showsNothing(d.id)) {
      known.push_back(d.id);
      ends.push_back(d.end);
    }
  }
  // The files held after the oldest, each with where its events were accepted to: a start
  // reads on in each from there, whichever of them the name then leads to.
  for (size_t i = 1; i < chain_.size(); ++i) {
    if (showsNothing(chain_[i].id)) continue;  // nothing to know it by: read from 0
    known.push_back(chain_[i].id);
    ends.push_back(chain_.acceptedOffset(i, *tracker_));
  }
  return {chain_.acceptedOffset(0, *tracker_),
          oldest.id,
          oldest.modified,
          stems_,
          std::move(known),
          std::move(ends)};
}

void Follower::store(bool save) {
  if (chain_.empty()) {
    // The name missing since the start and nothing found beside it: no position to store.
    if (options_.status != nullptr) {
      SourceStatus::Snapshot s;
      s.path = options_.path;
      options_.status->publish(std::move(s));
    }
    return;
  }
  FilePosition current = position();
  if (options_.status != nullptr) {
    SourceStatus::Snapshot s;
    s.running = true;
    s.path = chain_.back().path;
    s.file = chain_.back().id;
    s.readOffset = chain_.back().offset;
    s.saved = current;
    s.lines = lines_;
    s.counts = tracker_->counts();
    s.filesHeld = chain_.size();
    for (const HeldFile& file : chain_.files()) {
      struct stat fileStat {};
      if (file.open() && ::fstat(file.fd.get(), &fileStat) == 0) {
        s.behind += std::max<int64_t>(0, static_cast<int64_t>(fileStat.st_size) - file.offset);
      }
    }
    options_.status->publish(std::move(s));
  }
  if (save && options_.setPosition) options_.setPosition(current);
}

void Follower::logFailure(const std::string& format, const std::string& error) const {
  try {
    Logger::Write(fmt::format(fmt::runtime(format), error));
  } catch (const fmt::format_error&) {
    Logger::Write(format + ": " + error);  // a malformed format still reports the failure
  }
}

void Follower::logOnce(const std::string& message) {
  if (message == lastLogged_) return;
  lastLogged_ = message;
  Logger::Write(message);
}

void Follower::logReopenFailure(const std::string& error) {
  if (error == startError_) return;  // said at the start already
  startError_.clear();
  std::string message;
  try {
    message = fmt::format(fmt::runtime(options_.reopenFailedFormat), error);
  } catch (const fmt::format_error&) {
    message = options_.reopenFailedFormat + ": " + error;
  }
  logOnce(message);
}

void FollowLog(const FollowOptions& options, const StopSignal& stop) {
  Follower follower(options, stop);
  follower.open();
  Ticker ticker(Follower::kTickPeriod);
  for (;;) {
    if (stop.waitUntil(ticker.next())) break;
    if (!follower.tick()) break;
    ticker.served(Ticker::Clock::now());
  }
  follower.finish();
}

}  // namespace agent
