// Delivery that no line, batch or refusal can wedge, end to end: the built agent follows a
// filter log and an EVE file at once and ships to the ingest sink with a limit of a request
// body, above which the sink answers 413 as nginx does past its client_max_body_size.
//
// An event larger than a body the sink has taken is dropped with one log line and holds
// nothing back; batches stay within max_batch_bytes; a lower limit at run time splits
// batches until they fit; both saved offsets reach the ends of their files. And an agent whose
// standard output lost its reader (the supervisor died) logs into the void and ships on.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(30);
constexpr auto kDropWait = seconds(240);
constexpr int64_t kKiB = 1024;

// max_batch_bytes below the sink's limit, and events on either side of both.
constexpr int64_t kMaxBatchBytes = 64 * kKiB;
constexpr int64_t kSinkLimit = 100 * kKiB;
constexpr size_t kHugeBytes = 300 * kKiB;  // never fits: dropped
constexpr size_t kLargeBytes = 80 * kKiB;  // fits only alone

// A small alert told apart by its signature id, or one whose signature takes `pad` bytes.
std::string alertLine(int64_t signatureId, size_t pad = 0) {
  const std::string signature =
      pad == 0 ? fmt::format("probe {}", signatureId) : std::string(pad, 's');
  return fmt::format(
      R"({{"timestamp":"2024-05-01T13:46:00+0000","event_type":"alert","src_ip":"198.51.100.9",)"
      R"("src_port":40000,"dest_ip":"192.0.2.10","dest_port":22,"proto":"TCP",)"
      R"("alert":{{"action":"blocked","signature_id":{},"rev":1,"signature":"{}",)"
      R"("severity":3}}}})"
      "\n",
      signatureId, signature);
}

std::string flowLine(int64_t n) {
  return fmt::format(R"({{"event_type":"flow","flow_id":{},"src_ip":"192.0.2.1"}})"
                     "\n",
                     n);
}

// The signature ids of the alerts the sink holds, each with how often it arrived.
std::map<int64_t, int> alertsReceived(const SinkProcess& sink) {
  std::map<int64_t, int> ids;
  for (const SinkEvent& e : sink.events()) {
    if (e.integers.count("signature_id") != 0) ++ids[e.integers.at("signature_id")];
  }
  return ids;
}

size_t countMatching(const std::vector<std::string>& lines, const std::regex& re) {
  size_t n = 0;
  for (const std::string& line : lines) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

class Oversize : public ::testing::Test {
 protected:
  void startSink(std::vector<std::string> args) {
    SinkOptions options;
    options.extraArgs = std::move(args);
    auto [s, err] = SinkProcess::Start(std::move(options));
    ASSERT_FALSE(err) << err.message();
    sink = std::move(s);
  }

  TempDir files;
  const std::string eve = files.file("eve.json");
  std::unique_ptr<SinkProcess> sink;
};

TEST_F(Oversize, EventTooLargeForTheServerIsDroppedAndNothingElseWaits) {
  ASSERT_NO_FATAL_FAILURE(startSink({"--max-body-bytes", std::to_string(kSinkLimit)}));
  AgentSetup setup(*sink, AgentSettings{.binary = AGENT_BINARY,
                                        .batchSize = 100,
                                        .batchIntervalSeconds = 1,
                                        .agentId = "fw-oversize",
                                        .extraMembers = fmt::format(
                                            R"("max_batch_bytes": {}, "suricata_eve_path": "{}")",
                                            kMaxBatchBytes, eve)});

  // The filter log: numbered lines, a line of garbage far larger than the sink takes (a
  // damaged tail, say) after line 199, and line 400 long enough to need a batch of its own.
  constexpr int64_t kLines = 600;
  std::string log = numberedFilterLogLines(0, 200);
  const int64_t hugeLineAt = static_cast<int64_t>(log.size());
  log += std::string(kHugeBytes, 'z') + "\n";
  log += numberedFilterLogLines(200, 400);
  std::string large = numberedFilterLogLine(400);
  large.pop_back();
  log += large + "," + std::string(kLargeBytes, 'y') + "\n";
  log += numberedFilterLogLines(401, kLines);

  // The EVE file: 200 small alerts among flows, and after alert 100 one far too large.
  constexpr int64_t kAlerts = 200;
  constexpr int64_t kHugeAlertId = 999999;
  std::string events;
  int64_t hugeAlertAt = -1;
  for (int64_t id = 1; id <= kAlerts; ++id) {
    events += flowLine(id);
    events += alertLine(id);
    if (id == 100) {
      hugeAlertAt = static_cast<int64_t>(events.size());
      events += alertLine(kHugeAlertId, kHugeBytes);
    }
  }
  writeFile(setup.state, stateFileText(0, 0));  // both files from their first byte

  // An event is dropped only once the server has taken a body smaller than it: a limit
  // below every event is the server's to raise. So the first lines go alone, then the rest.
  const size_t firstBatchEnd = numberedFilterLogLines(0, 100).size();
  writeFile(setup.log, log.substr(0, firstBatchEnd));
  writeFile(eve, "");
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(100, kWait)) << agent->output();
  writeFile(setup.log, log.substr(firstBatchEnd), true);
  writeFile(eve, events, true);
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(kWait))
      << "missing: " << delivered.describeMissing(kLines) << "\n"
      << agent->output();
  ASSERT_TRUE(waitUntil([&] { return alertsReceived(*sink).size() == kAlerts; }, kWait))
      << alertsReceived(*sink).size() << " alerts\n"
      << agent->output();
  // Both saved offsets reach the ends of their files: the dropped lines hold nothing back,
  // once their refusals have spanned two minutes.
  const SavedOffsets ends{fileSize(setup.log), fileSize(eve)};
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state) == ends; }, kDropWait))
      << "ends " << ends.filterLog << ", " << ends.suricata << "\n"
      << readFile(setup.state) << "\n"
      << agent->output();

  std::map<int64_t, int> alerts = alertsReceived(*sink);
  EXPECT_EQ(alerts.count(kHugeAlertId), 0u);
  EXPECT_EQ(alerts.begin()->first, 1);
  EXPECT_EQ(alerts.rbegin()->first, kAlerts);
  delivered.refresh();  // the alerts may have come after the last filter log line
  EXPECT_EQ(delivered.unnumbered(), kAlerts) << "the huge filter log line arrived";

  // One line for each dropped event, naming its source, its line's offset and its size;
  // each was refused alone over two minutes of its back-off, and no other batch was refused.
  const std::vector<std::string> messages = logMessages(*agent);
  const std::string refused = R"(: /v1/events: server returned 413 Payload Too Large$)";
  EXPECT_EQ(
      countMatching(
          messages,
          std::regex(fmt::format(R"(^event too large for the server, dropped )"
                                 R"(\(filterlog line at offset {}, \d+ bytes, \d+ on the wire\))",
                                 hugeLineAt) +
                     refused)),
      1u)
      << agent->output();
  EXPECT_EQ(
      countMatching(
          messages,
          std::regex(fmt::format(R"(^event too large for the server, dropped )"
                                 R"(\(suricata line at offset {}, \d+ bytes, \d+ on the wire\))",
                                 hugeAlertAt) +
                     refused)),
      1u)
      << agent->output();
  EXPECT_EQ(countMatching(messages, std::regex("^batch too large")), 0u) << agent->output();
  // Its refusals are one run of failures: logged at its first (the sink counts them all).
  EXPECT_EQ(countMatching(messages,
                          std::regex(R"(^send failed \(1 events\), retrying in [1-3](\.[0-9]+)?s)" +
                                     refused)),
            1u)
      << agent->output();
  // Pauses of 1-2 s, 2-4 s ... 32-60 s, then 30-60 s: 7 to 9 refusals span two minutes.
  EXPECT_GE(sink->tooLarge(), 14u);
  EXPECT_LE(sink->tooLarge(), 18u);
  // A run of its refusals that starts over a minute after the last line is logged in full.
  const size_t failedLines = countMatching(messages, std::regex(R"(^send failed \()"));

  // A lower limit at run time: full batches are now too large and are split until they fit.
  ASSERT_FALSE(sink->setMaxBodyBytes(16 * kKiB));
  constexpr int64_t kMore = 300;
  DeliveredSequences more(sink->outPath(), kLines + kMore);
  writeFile(setup.log, numberedFilterLogLines(kLines, kLines + kMore), true);
  ASSERT_TRUE(more.waitForAll(kWait)) << "missing: " << more.describeMissing(kLines + kMore);
  const SavedOffsets newEnds{fileSize(setup.log), fileSize(eve)};
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state) == newEnds; }, kWait))
      << readFile(setup.state);
  const std::vector<std::string> after = logMessages(*agent);
  EXPECT_GE(countMatching(after, std::regex("^batch too large for the server, splitting it "
                                            R"(\(\d+ events, \d+ bytes, \d+ on the wire\))" +
                                            refused)),
            1u)
      << agent->output();
  EXPECT_EQ(countMatching(after, std::regex("^event too large")), 2u) << agent->output();
  // No more lines of failed sends than before: the splits say themselves.
  EXPECT_EQ(countMatching(after, std::regex(R"(^send failed \()")), failedLines) << agent->output();
  expectCleanStop(*agent);
}

// A stdout whose reader went away (the supervisor that reads the log died): each log line
// fails to be written, and the agent goes on shipping, and stops cleanly.
TEST_F(Oversize, AgentOutlivesTheReaderOfItsLog) {
  ASSERT_NO_FATAL_FAILURE(startSink({}));
  AgentSetup setup(*sink, AgentSettings{.binary = AGENT_BINARY, .batchIntervalSeconds = 1});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  agent->closeReader(Stream::kStdout);

  // Refusals make the agent log: one line per failed attempt, each into the closed pipe.
  ASSERT_FALSE(sink->refuse(503));
  constexpr int64_t kLines = 50;
  writeFile(setup.log, numberedFilterLogLines(0, kLines), true);
  ASSERT_TRUE(sink->process().waitForLineCount("refused /v1/events: 503", 2, kWait));
  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), kLines);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(kLines);
  EXPECT_TRUE(agent->running());
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
