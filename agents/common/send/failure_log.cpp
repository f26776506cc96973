/*
 * Failures and acceptances become log lines through two pieces of state: whether a run is open,
 * and when a failure line was last written. failed() opens a run and accepted() closes it, but the
 * time of the last line outlives the run. Nothing here locks or reads a clock.
 */
#include "common/send/failure_log.h"

#include <fmt/format.h>

#include "common/base/logger.h"
#include "common/text/timefmt.h"

namespace agent {

namespace {

// Rounds down, so 59.9 seconds counts as 59.
std::string seconds(std::chrono::nanoseconds d) {
  return formatDuration(std::chrono::floor<std::chrono::seconds>(d));
}

}  // namespace

std::string stillFailingMessage(std::string_view what, uint64_t failures,
                                std::chrono::nanoseconds since, const std::string& error) {
  return fmt::format("{} failed {} more times in the last {}, the last: {}", what, failures,
                     seconds(since), error);
}

std::string worksAgainMessage(std::string_view what, uint64_t failures,
                              std::chrono::nanoseconds lasted) {
  return fmt::format("{} works again after {} failed attempts in {}", what, failures,
                     seconds(lasted));
}

std::string sendStillFailingMessage(uint64_t failures, std::chrono::nanoseconds since,
                                    const std::string& error) {
  return stillFailingMessage("send", failures, since, error);
}

std::string sendWorksAgainMessage(uint64_t failures, std::chrono::nanoseconds lasted) {
  return worksAgainMessage("send", failures, lasted);
}

void FailureLog::failed(Clock::time_point now, const std::string& line, const std::string& error) {
  if (!failing_) {
    failing_ = true;
    runLogged_ = false;
    runStart_ = now;
    runFailures_ = 0;
    untold_ = 0;
  }
  ++runFailures_;
  if (lastLine_ && now - *lastLine_ < every_) {
    ++untold_;
    return;
  }
  if (runLogged_) {
    // untold_ leaves out the present failure, hence the + 1: failures at 0, 20, 40 and 60 seconds
    // give the full line, then "3 more times".
    Logger::Write(stillFailingMessage(what_, untold_ + 1, now - *lastLine_, error));
  } else {
    Logger::Write(line);
  }
  runLogged_ = true;
  untold_ = 0;
  lastLine_ = now;
}

void FailureLog::accepted(Clock::time_point now) {
  if (!failing_) return;
  failing_ = false;
  // Leaves lastLine_ alone, so a recovery line never delays the next failure line.
  if (runLogged_) Logger::Write(worksAgainMessage(what_, runFailures_, now - runStart_));
}

}  // namespace agent
