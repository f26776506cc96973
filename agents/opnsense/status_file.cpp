/*
 * Renders the agent's status as JSON and keeps a file of it current from a background thread. Each
 * round collects a status, renders it with the secret masked, and replaces the file through a
 * temporary name if the text changed. One mutex guards the writes, the last text written and the
 * done flag. finish() writes the last status, marked stopped, and ends the thread; later writes
 * are ignored.
 */
#include "opnsense/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base/file_io.h"
#include "common/base/logger.h"
#include "common/base/os_error.h"
#include "common/base/path_names.h"
#include "common/event/json_writer.h"
#include "common/text/timefmt.h"

namespace agent {

namespace {

std::string masked(std::string text, std::string_view secret) {
  // An empty secret would match at every position.
  if (secret.empty()) return text;
  // The search resumes after the three asterisks: with secret "abc", "xabcy" becomes "x***y" and
  // goes on at index 4. A secret made of asterisks therefore cannot match its own replacement for
  // ever.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

std::string jsonText(std::string_view text, std::string_view secret) {
  std::string out;
  // Masked before escaping, since a quote or backslash in the secret would be escaped in the
  // output and no longer match.
  appendJsonString(out, masked(std::string(text), secret));
  return out;
}

std::string jsonTime(const std::optional<DeliveryStats::Time>& t) {
  // A time that never came is a bare null, not a quoted string.
  if (!t) return "null";
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch());
  return "\"" + formatTimestamp(UtcTime{secs.count(), 0}) + "\"";
}

const char* sourceState(const SourceStatus::Snapshot& s) {
  if (s.running) return "reading";
  // A source that is not running is starting until it has a path, and waiting after that.
  return s.path.empty() ? "starting" : "waiting";
}

}  // namespace

std::string statusFilePath(const std::string& statePath) {
  return dirName(statePath) + "/status.json";
}

// The top-level counters are sums over the sources, so they agree with the per-source figures in
// the same text. Strings that come from the status go through jsonText, which masks and quotes
// them; numbers and the fixed state words are put in directly.
std::string statusJson(const AgentStatus& status, std::string_view secret) {
  DeliveryTracker::Counts total;
  uint64_t lines = 0;
  int64_t behind = 0;
  std::string sources;
  for (const AgentStatus::Source& source : status.sources) {
    const SourceStatus::Snapshot& s = source.snapshot;
    total.submitted += s.counts.submitted;
    total.accepted += s.counts.accepted;
    total.dropped += s.counts.dropped;
    lines += s.lines;
    behind += s.behind;
    sources += fmt::format(
        "{}\n    {{\"name\": {}, \"path\": {}, \"state\": \"{}\", \"read_offset\": {}, "
        "\"saved_offset\": {}, \"bytes_behind\": {}, \"lines_read\": {}, \"events_shipped\": {}, "
        "\"events_accepted\": {}, \"events_dropped\": {}, \"files_held\": {}}}",
        sources.empty() ? "" : ",", jsonText(source.name, secret), jsonText(s.path, secret),
        sourceState(s), s.readOffset, source.savedOffset, s.behind, s.lines, s.counts.submitted,
        s.counts.accepted, s.counts.dropped, s.filesHeld);
  }
  const DeliveryStats::Snapshot& d = status.delivery;
  return fmt::format(
      "{{\n  \"agent_id\": {},\n  \"started\": {},\n  \"service\": \"{}\",\n"
      "  \"events_shipped\": {},\n  \"events_accepted\": {},\n  \"events_dropped\": {},\n"
      "  \"lines_read\": {},\n  \"bytes_behind\": {},\n  \"batches_held\": {},\n"
      "  \"batches_in_flight\": {},\n  \"batches_accepted\": {},\n  \"retries\": {},\n"
      "  \"last_accepted\": {},\n  \"last_failure\": {},\n  \"last_error\": {},\n"
      "  \"heartbeats_failed\": {},\n  \"last_heartbeat_accepted\": {},\n"
      "  \"last_heartbeat_failure\": {},\n  \"last_heartbeat_error\": {},\n"
      "  \"ca_cert_error\": {},\n  \"state_save_error\": {},\n  \"sources\": [{}\n  ]\n}}\n",
      jsonText(status.agentId, secret), jsonTime(status.started),
      status.stopped ? "stopped" : "running", total.submitted, total.accepted, total.dropped, lines,
      behind, status.heldBatches, d.transfersInFlight, d.batchesAccepted, d.retries,
      jsonTime(d.lastAccepted), jsonTime(d.lastFailure), jsonText(d.lastError, secret),
      d.heartbeatsFailed, jsonTime(d.lastHeartbeatAccepted), jsonTime(d.lastHeartbeatFailure),
      jsonText(d.lastHeartbeatError, secret), jsonText(status.caProblem, secret),
      jsonText(status.saveError, secret), sources);
}

Error writeStatusFile(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  // The agent runs as root: whatever lies under the temporary name (a symlink planted
  // there) is removed and the file made anew, never written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return osError("remove", tmp, errno);
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", tmp, errno);
  Error err;
  if (!writeAll(fd, text)) err = osError("write", tmp, errno);
  // The descriptor is closed even after a failed write, but the earlier error is the one kept.
  if (::close(fd) != 0 && !err) err = osError("close", tmp, errno);
  // The rename swaps in the complete text at once, so a reader finds the old status or the new
  // one, never half of it.
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) {
    err = osError("rename " + tmp + " to", path, errno);
  }
  // A failed attempt leaves no temporary file behind; err already holds its reason, so this unlink
  // may change errno.
  if (err) (void)::unlink(tmp.c_str());
  return err;
}

StatusFileWriter::StatusFileWriter(std::string path, std::string secret, Collect collect)
    : path_(std::move(path)), secret_(std::move(secret)), collect_(std::move(collect)) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first status is written before the thread exists, so the constructor returns with the
    // file already attempted.
    writeLocked(collect_());
  }
  thread_ = std::thread([this] { run(); });
}

StatusFileWriter::~StatusFileWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the thread cannot miss it between testing the flag and going to
    // sleep. No status is written here: the closing one comes from finish().
    done_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void StatusFileWriter::writeNow(const AgentStatus& status) {
  std::lock_guard<std::mutex> lock(mu_);
  // After finish() this does nothing, so a late caller cannot replace the stopped status with a
  // running one.
  if (!done_) writeLocked(status);
}

void StatusFileWriter::finish() {
  AgentStatus status = collect_();
  status.stopped = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated call leaves the file as the first one wrote it.
    if (done_) return;
    writeLocked(status);
    done_ = true;
  }
  wake_.notify_all();
}

void StatusFileWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // True means done_ was set; a timeout with it still false falls through to the periodic write.
    if (wake_.wait_for(lock, kPeriod, [this] { return done_; })) return;
    // Collected outside the lock: it takes the sources' and the batcher's locks.
    lock.unlock();
    AgentStatus status = collect_();
    lock.lock();
    // finish() may have run while the lock was released; writing now would put "running" over its
    // "stopped".
    if (done_) return;
    writeLocked(status);
  }
}

// The caller holds mu_, which covers written_, failing_ and the temporary file's name.
void StatusFileWriter::writeLocked(const AgentStatus& status) {
  std::string text = statusJson(status, secret_);
  // An unchanged status costs no write.
  if (text == written_) return;
  if (Error err = writeStatusFile(path_, text)) {
    // Only the first failure of a run is logged. written_ keeps the last text that reached the
    // file, so a differing status is tried again next round.
    if (!failing_) {
      Logger::Printf("status file {} cannot be written: {} (tried again every {}s)", path_,
                     err.message(), kPeriod.count());
    }
    failing_ = true;
    return;
  }
  if (failing_) Logger::Printf("status file {} is written again", path_);
  failing_ = false;
  written_ = std::move(text);
}

}  // namespace agent
