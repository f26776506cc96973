#include "common/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

#include "common/logger.h"
#include "common/ticker.h"

namespace agent {

namespace {

// How often a wait for the old file's events looks at the stop signal.
constexpr std::chrono::milliseconds kIdlePoll{100};

// "open /path: no such file or directory": operation, path and the system's reason.
std::string osError(const char* operation, const std::string& path, int err) {
  std::string reason = std::generic_category().message(err);
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      !std::isupper(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return std::string(operation) + " " + path + ": " + reason;
}

int openReadOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Follower::Follower(const FollowSpec& options, const StopSignal& stop, size_t readSize)
    : spec_(options),
      stop_(stop),
      tracker_(options.tracker != nullptr ? options.tracker : &ownTracker_),
      reader_(-1, readSize) {}

bool Follower::open() {
  int fd = openReadOnly(spec_.path);
  if (fd < 0) {
    logFailure(spec_.openFailedFormat, osError("open", spec_.path, errno));
    return false;
  }
  file_.reset(fd);
  offset_ = spec_.getOffset();
  if (offset_ < 0) {
    struct stat st {};
    offset_ = ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  // Beyond the end is fine: the first shrink check deals with it.
  (void)::lseek(fd, static_cast<off_t>(offset_), SEEK_SET);
  reader_.reset(fd);
  tracker_->setReadOffset(offset_);
  return true;
}

bool Follower::tick() {
  drain();
  store();
  struct stat st {};
  if (::stat(spec_.path.c_str(), &st) != 0) return true;  // missing for a moment, perhaps
  if (static_cast<int64_t>(st.st_size) >= offset_) return true;
  return replaceFile();
}

void Follower::stop() {
  store();
}

void Follower::drain() {
  std::string_view line;
  while (reader_.next(line)) handOver(line);
}

void Follower::handOver(std::string_view text) {
  LineRef ref{text, offset_, offset_ + static_cast<int64_t>(text.size()), spec_.tracker};
  if (spec_.handleLine) spec_.handleLine(ref);
  offset_ = ref.end;
}

void Follower::store() {
  tracker_->setReadOffset(offset_);
  if (spec_.setOffset) spec_.setOffset(tracker_->safeOffset());
}

// The name now holds a smaller file. What was appended to the held one since the drain
// still belongs to it, and so do the events on their way: finish with it before switching,
// so that the stored offset always refers to one file and nothing of the old one is lost.
bool Follower::replaceFile() {
  drain();
  std::string_view fragment = reader_.takeFragment();
  if (!fragment.empty()) handOver(fragment);  // its newline will never come
  tracker_->setReadOffset(offset_);
  if (!tracker_->waitIdle(stop_, kIdlePoll)) {
    store();
    return false;
  }
  store();

  file_.reset();
  int fd = openReadOnly(spec_.path);
  if (fd < 0) {
    logFailure(spec_.reopenFailedFormat, osError("open", spec_.path, errno));
    return false;
  }
  file_.reset(fd);
  reader_.reset(fd);
  offset_ = 0;
  tracker_->reset(0);
  return true;
}

void Follower::logFailure(const std::string& format, const std::string& error) const {
  try {
    Logger::Write(fmt::format(fmt::runtime(format), error));
  } catch (const fmt::format_error&) {
    Logger::Write(format + ": " + error);  // a malformed format still reports the failure
  }
}

void FollowLog(const FollowSpec& options, const StopSignal& stop) {
  Follower follower(options, stop);
  if (!follower.open()) return;
  Ticker ticker(Follower::kTickPeriod);
  for (;;) {
    if (stop.waitUntil(ticker.next())) {
      follower.stop();
      return;
    }
    if (!follower.tick()) return;
    ticker.served(Ticker::Clock::now());
  }
}

}  // namespace agent
