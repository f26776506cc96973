/*
 * Checks how the agent's status becomes JSON text, where that text is stored and how the file is
 * replaced on disk. sample() builds the busy status that the full-text, key-masking and writer
 * tests start from, so a change to it shows up in the expected JSON below. The statusJson tests
 * compare plain strings, the writeStatusFile tests make one write each in a fresh temporary
 * directory, and the StatusFileWriter tests drive a writer through its constructor, writeNow() and
 * finish() in that order.
 */
#include "opnsense/status_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

DeliveryStats::Time at(int64_t seconds) {
  return DeliveryStats::Time(std::chrono::seconds(seconds));
}

// The line count doubles as the number of events shipped, and one event is dropped: reading(path,
// 12, 9) gives 12 shipped, 9 accepted, 1 dropped.
SourceStatus::Snapshot reading(std::string path, uint64_t lines, uint64_t accepted) {
  SourceStatus::Snapshot s;
  s.running = true;
  s.path = std::move(path);
  s.readOffset = 4096;
  s.behind = 100;
  s.lines = lines;
  s.filesHeld = 1;
  s.counts = {lines, accepted, 1};
  return s;
}

// A filter log being read with a batch failing, and Suricata's file not there yet.
AgentStatus sample() {
  AgentStatus status;
  status.agentId = "fw\"1";
  status.started = at(1797422280);  // 2026-12-16T11:58:00Z
  status.sources.push_back({"filterlog", reading("/var/log/filter/latest.log", 12, 9), 4000});
  // Only the path is set. That alone turns the state into "waiting"; a snapshot left wholly at its
  // defaults is reported as "starting".
  SourceStatus::Snapshot waiting;
  waiting.path = "/var/log/suricata/eve.json";
  status.sources.push_back({"suricata", waiting, -1});
  status.heldBatches = 2;
  status.delivery.batchesAccepted = 3;
  status.delivery.retries = 4;
  // Four seconds after the start, so it prints as 11:58:04Z; the two failures below follow at :10
  // and :11.
  status.delivery.lastAccepted = at(1797422284);
  status.delivery.lastFailure = at(1797422290);
  // The quotes and the line break are here to be escaped: raw, either would break the JSON string.
  status.delivery.lastError = "server answered 503: \"busy\"\nretry";
  status.delivery.transferLimit = 4;
  status.delivery.transfersInFlight = 1;
  status.delivery.heartbeatsFailed = 2;
  status.delivery.lastHeartbeatFailure = at(1797422291);
  status.delivery.lastHeartbeatError = "/v1/heartbeat: server returned 500";
  status.caProblem = "ca_cert_path /x changed and cannot be used";
  return status;
}

TEST(StatusJson, HoldsTheSumsEachSourceAndDelivery) {
  // The whole text is compared, so field order, spacing and the final newline count too. In this
  // raw string \" and \n are two characters each, as they must stand in the file. The totals equal
  // filterlog's figures because the waiting source adds zeros.
  EXPECT_EQ(statusJson(sample(), "key"), R"({
  "agent_id": "fw\"1",
  "started": "2026-12-16T11:58:00Z",
  "service": "running",
  "events_shipped": 12,
  "events_accepted": 9,
  "events_dropped": 1,
  "lines_read": 12,
  "bytes_behind": 100,
  "batches_held": 2,
  "batches_in_flight": 1,
  "batches_accepted": 3,
  "retries": 4,
  "last_accepted": "2026-12-16T11:58:04Z",
  "last_failure": "2026-12-16T11:58:10Z",
  "last_error": "server answered 503: \"busy\"\nretry",
  "heartbeats_failed": 2,
  "last_heartbeat_accepted": null,
  "last_heartbeat_failure": "2026-12-16T11:58:11Z",
  "last_heartbeat_error": "/v1/heartbeat: server returned 500",
  "ca_cert_error": "ca_cert_path /x changed and cannot be used",
  "state_save_error": "",
  "sources": [
    {"name": "filterlog", "path": "/var/log/filter/latest.log", "state": "reading", "read_offset": 4096, "saved_offset": 4000, "bytes_behind": 100, "lines_read": 12, "events_shipped": 12, "events_accepted": 9, "events_dropped": 1, "files_held": 1},
    {"name": "suricata", "path": "/var/log/suricata/eve.json", "state": "waiting", "read_offset": 0, "saved_offset": -1, "bytes_behind": 0, "lines_read": 0, "events_shipped": 0, "events_accepted": 0, "events_dropped": 0, "files_held": 0}
  ]
}
)");
}

TEST(StatusJson, AFreshAgentHasNoTimesAndAStoppedOneSaysSo) {
  AgentStatus status;
  status.agentId = "fw1";
  status.started = at(0);
  status.sources.push_back({"filterlog", {}, -1});
  std::string text = statusJson(status, "");
  // Searched as one piece, so both times must be null and stand next to each other.
  EXPECT_NE(text.find("\"last_accepted\": null,\n  \"last_failure\": null,"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"state\": \"starting\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"service\": \"running\""), std::string::npos) << text;
  status.stopped = true;
  text = statusJson(status, "");
  EXPECT_NE(text.find("\"service\": \"stopped\""), std::string::npos) << text;
}

TEST(StatusJson, NeverHoldsTheKey) {
  const std::string key = "s3cr3t-Key";
  AgentStatus status = sample();
  // Three copies of the key, two of them touching, so masking has to go on after the first match:
  // the pair becomes six asterisks.
  status.delivery.lastError = "server answered 401: bad key " + key + " (" + key + key + ")";
  status.saveError = "open /var/db/" + key + "/state.json.tmp: permission denied";
  status.agentId = key;
  const std::string text = statusJson(status, key);
  EXPECT_EQ(text.find(key), std::string::npos) << text;
  EXPECT_NE(text.find("\"last_error\": \"server answered 401: bad key *** (******)\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"agent_id\": \"***\""), std::string::npos) << text;
}

TEST(StatusFilePath, IsBesideTheStateFile) {
  EXPECT_EQ(statusFilePath("/var/db/opnsense-agent/state.json"),
            "/var/db/opnsense-agent/status.json");
  // A bare file name has no directory part, so the result is placed in the current directory.
  EXPECT_EQ(statusFilePath("state.json"), "./status.json");
}

TEST(WriteStatusFile, IsRootsAloneWhateverTheUmask) {
  TempDir dir;
  const std::string path = dir.file("status.json");
  // With a umask of 0 no permission bit is taken away, so the 0600 below has to come from the
  // writer itself.
  const mode_t old = ::umask(0);
  // The result is kept and checked only after the umask is back: it belongs to the whole process,
  // and a failed ASSERT returns at once.
  Error err = writeStatusFile(path, "{}\n");
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path), "{}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(WriteStatusFile, NeverWritesThroughALinkUnderTheTemporaryName) {
  TempDir dir;
  const std::string path = dir.file("status.json");
  const std::string victim = dir.file("victim");
  writeFile(victim, "keep");
  // Opening the temporary name through this link would overwrite the victim. The write must still
  // succeed, so a leftover link may not block it either.
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_FALSE(writeStatusFile(path, "{}\n"));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(path), "{}\n");
}

TEST(WriteStatusFile, SaysWhichCallFailed) {
  TempDir dir;
  // The directory is never created, so opening the temporary file is the first call to fail, and
  // the message names that file.
  const std::string path = dir.file("missing/status.json");
  Error err = writeStatusFile(path, "{}\n");
  EXPECT_EQ(err.message(), "open " + path + ".tmp: no such file or directory");
}

// Tells a replaced file from an untouched one, since a new file renamed over the old has another
// inode. Gives 0 if the file can't be examined.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The writer's own thread waits five seconds before its first look: these calls are the
// only writes the tests see.
TEST(StatusFileWriter, WritesAtStartOnlyWhatChangedAndNothingAfterTheStop) {
  TempDir dir;
  const std::string path = dir.file("status.json");
  AgentStatus status = sample();
  // The constructor writes before it returns, which the next line relies on. The callback reads
  // status by reference, so status is declared first and outlives the writer.
  StatusFileWriter writer(path, "key", [&status] { return status; });
  ASSERT_EQ(readFile(path), statusJson(status, "key"));
  const ino_t first = inode(path);

  writer.writeNow(status);  // the same text: the file is not replaced
  EXPECT_EQ(inode(path), first);

  status.sources[0].snapshot.counts.accepted = 12;
  writer.writeNow(status);
  EXPECT_NE(readFile(path).find("\"events_accepted\": 12,"), std::string::npos);

  writer.finish();
  const std::string stopped = readFile(path);
  EXPECT_NE(stopped.find("\"service\": \"stopped\""), std::string::npos) << stopped;
  // The text has to differ here, or skipping unchanged text would be enough to pass and a write
  // after the stop would go unnoticed.
  status.agentId = "changed";
  writer.writeNow(status);
  EXPECT_EQ(readFile(path), stopped);
}

TEST(StatusFileWriter, LogsAFailureOnceAndWhenItWorksAgain) {
  TempDir dir;
  const std::string path = dir.file("sub/status.json");
  // Must exist before the writer, whose constructor already makes the first failing attempt.
  LogCapture log;
  AgentStatus status = sample();
  StatusFileWriter writer(path, "key", [&status] { return status; });
  // Gives the second attempt new text, so its silence in the log comes from the failure being
  // known, not from having nothing to write.
  status.heldBatches = 7;
  writer.writeNow(status);
  std::filesystem::create_directory(dir.file("sub"));
  // Same status as the attempt that just failed: text that never reached the disk must not count
  // as written.
  writer.writeNow(status);
  EXPECT_EQ(readFile(path), statusJson(status, "key"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "status file " + path + " cannot be written: open " + path +
                                 ".tmp: no such file or directory (tried again every 5s)",
                             "status file " + path + " is written again",
                         }));
}

}  // namespace
}  // namespace agent
