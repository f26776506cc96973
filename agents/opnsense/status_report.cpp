/*
 * Turns snapshots of a source and of delivery into single lines of text for an operator. Both
 * functions work only from their arguments and return the string, leaving the logging to the
 * caller; times within the delivery line go through one UTC formatter.
 */
#include "opnsense/status_report.h"

#include <ctime>

#include <fmt/format.h>

namespace agent {

namespace {

// "2026-12-16T11:58:00Z"
std::string utc(DeliveryStats::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string sourceStatusLine(std::string_view source, const SourceStatus::Snapshot& s,
                             int64_t writtenOffset, std::string_view saveError) {
  // Without a running source the offsets and counts are left out; an empty path tells "starting"
  // from waiting for a file.
  if (!s.running) {
    if (s.path.empty()) return fmt::format("status {}: starting", source);
    return fmt::format("status {}: no file held yet, {} is looked for each second", source, s.path);
  }
  // The identity is dereferenced only when set, and a non-empty saveError replaces writtenOffset,
  // so a stale offset is not shown as saved.
  return fmt::format(
      "status {}: {} ({}), read to {}, {}, {} bytes behind, {} lines read, {} events "
      "submitted, {} accepted, {} dropped, {} files held",
      source, s.path, s.file ? describe(*s.file) : "unknown", s.readOffset,
      saveError.empty() ? fmt::format("saved {}", writtenOffset)
                        : fmt::format("not saved: {}", saveError),
      s.behind, s.lines, s.counts.submitted, s.counts.accepted, s.counts.dropped, s.filesHeld);
}

std::string deliveryStatusLine(size_t heldBatches, const DeliveryStats::Snapshot& s,
                               std::string_view caProblem) {
  std::string line = fmt::format(
      "status delivery: {} batches held, {} of {} transfers in flight, {} retries, "
      "last accepted {}",
      heldBatches, s.transfersInFlight, s.transferLimit, s.retries,
      s.lastAccepted ? utc(*s.lastAccepted) : "never");
  // lastError is printed only beside a failure time, which stays after a later success.
  if (s.lastFailure) {
    line += fmt::format(", last failure {}: {}", utc(*s.lastFailure), s.lastError);
  } else {
    line += ", last failure none";
  }
  line +=
      fmt::format("; heartbeats: {} failed, last accepted {}, last failure ", s.heartbeatsFailed,
                  s.lastHeartbeatAccepted ? utc(*s.lastHeartbeatAccepted) : "never");
  line += s.lastHeartbeatFailure
              ? fmt::format("{}: {}", utc(*s.lastHeartbeatFailure), s.lastHeartbeatError)
              : "none";
  // The default empty caProblem adds nothing, not even the separator.
  if (!caProblem.empty()) line += fmt::format("; {}", caProblem);
  return line;
}

}  // namespace agent
