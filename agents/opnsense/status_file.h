// The agent's status in a machine-readable form, for the plugin's dashboard widget: a small
// JSON file, status.json in the state file's directory, root's alone (mode 0600), replaced
// whole (a temporary file renamed over it) so a reader never sees half of one.
//
// It is written at the start, then at most every five seconds and only when its text
// changed, so an idle agent does not wear the flash it runs on; at once when the operator
// asks for the status (SIGUSR1), and a last time with the service "stopped" at an orderly
// stop. It holds no setting but the agent's id and the files it reads, and never the API
// key: a text of the server's that quotes the key has it masked ("***").
//
//   {"agent_id": "fw1", "started": "2026-12-16T11:58:00Z", "service": "running",
//    "events_shipped": 12, "events_accepted": 12, "events_dropped": 0, "lines_read": 12,
//    "bytes_behind": 0, "batches_held": 0, "batches_in_flight": 0, "batches_accepted": 3,
//    "retries": 0, "last_accepted": "2026-12-16T11:58:04Z" | null,
//    "last_failure": "..." | null, "last_error": "", "heartbeats_failed": 0,
//    "last_heartbeat_accepted": "..." | null, "last_heartbeat_failure": "..." | null,
//    "last_heartbeat_error": "", "ca_cert_error": "", "state_save_error": "",
//    "sources": [{"name": "filterlog", "path": "/var/log/filter/latest.log",
//                 "state": "reading" | "waiting" | "starting", "read_offset": 1234,
//                 "saved_offset": 1234, "bytes_behind": 0, "lines_read": 12,
//                 "events_shipped": 12, "events_accepted": 12, "events_dropped": 0,
//                 "files_held": 1}]}
//
// Shipped events are those the sources handed to delivery; the top-level counts are the
// sums over the sources. "waiting": no file is held yet, the path is looked for.
// "ca_cert_error": why the CA file on disk is not the one in use; empty when it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/error.h"
#include "common/follow/source_status.h"
#include "common/send/delivery_stats.h"

namespace agent {

struct AgentStatus {
  struct Source {
    std::string name;  // "filterlog", "suricata"
    SourceStatus::Snapshot snapshot;
    int64_t savedOffset = -1;  // in the state file as last written
  };

  std::string agentId;
  DeliveryStats::Time started;
  bool stopped = false;
  std::vector<Source> sources;
  std::string saveError;  // why the latest save of the state failed; empty when it worked
  size_t heldBatches = 0;
  DeliveryStats::Snapshot delivery;
  std::string caProblem;  // Client::caCertProblem
};

// status.json in the directory of the state file at statePath.
std::string statusFilePath(const std::string& statePath);

// The file's text; every occurrence of `secret` (when not empty) in it is masked.
std::string statusJson(const AgentStatus& status, std::string_view secret);

// Writes text to path + ".tmp" (a stale one removed first, created exclusively, never
// through a symlink, mode 0600) and renames it over path. Not flushed to stable storage:
// after a power cut the next start writes it anew. Errors name the call that failed.
Error writeStatusFile(const std::string& path, std::string_view text);

// Keeps the file current from a thread of its own; the destructor stops and joins it. The
// first write happens at construction. A write that fails is tried again at the next
// period; the first failure is logged once, and once more when a write works again.
class StatusFileWriter {
 public:
  using Collect = std::function<AgentStatus()>;
  static constexpr std::chrono::seconds kPeriod{5};

  StatusFileWriter(std::string path, std::string secret, Collect collect);
  ~StatusFileWriter();
  StatusFileWriter(const StatusFileWriter&) = delete;
  StatusFileWriter& operator=(const StatusFileWriter&) = delete;

  // Writes this status at once (when it differs from the file).
  void writeNow(const AgentStatus& status);
  // Writes the status collected now with the service "stopped"; nothing is written after.
  void finish();

 private:
  void run();
  void writeLocked(const AgentStatus& status);

  const std::string path_;
  const std::string secret_;
  const Collect collect_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  bool failing_ = false;
  std::string written_;  // the text on disk
  std::thread thread_;
};

}  // namespace agent
