// FailureLog: how failed sends reach the log, so that an outage is a few lines, not one per
// batch per attempt; heartbeats have one of their own, under the same rule. A run of failures
// lasts until a request of its kind is accepted. Its first failure is
// logged in full (the "send failed ..." line, with its pause and error); later ones are
// counted, and once `every` (a minute) has passed since the last line, the next failure logs
// one line with how many failed since and the last error; the first acceptance after a run
// that logged a line logs one line saying delivery works again. A run that starts less than
// `every` after the last line is counted, not logged, until that time has passed: a server
// that refuses now and then (a rate limit) gives at most a failure line and a recovery line
// per `every`. Every failure still counts in the status. A plain value driven with times by
// the sender's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

// "<what> failed 12 more times in the last 1m0s, the last: <error>"
std::string stillFailingMessage(std::string_view what, uint64_t failures,
                                std::chrono::nanoseconds since, const std::string& error);
// "<what> works again after 14 failed attempts in 2m5s"
std::string worksAgainMessage(std::string_view what, uint64_t failures,
                              std::chrono::nanoseconds lasted);
// The same for "send".
std::string sendStillFailingMessage(uint64_t failures, std::chrono::nanoseconds since,
                                    const std::string& error);
std::string sendWorksAgainMessage(uint64_t failures, std::chrono::nanoseconds lasted);

class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `what` names the requests in the lines: "send", "heartbeat".
  explicit FailureLog(std::chrono::nanoseconds every = std::chrono::minutes(1),
                      std::string what = "send")
      : every_(every), what_(std::move(what)) {}

  // A failed attempt: `line` says it in full, `error` is its error alone.
  void failed(Clock::time_point now, const std::string& line, const std::string& error);
  void accepted(Clock::time_point now);

 private:
  std::chrono::nanoseconds every_;
  std::string what_;
  std::optional<Clock::time_point> lastLine_;
  bool failing_ = false;
  bool runLogged_ = false;
  Clock::time_point runStart_{};
  uint64_t runFailures_ = 0;
  uint64_t untold_ = 0;  // failures of the run since its last line
};

}  // namespace agent
