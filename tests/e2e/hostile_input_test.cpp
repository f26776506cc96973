// The built agent against hostile input: a ten-mebibyte line, binary garbage and NUL bytes
// in both sources, deeply nested JSON and huge numbers in EVE lines, a gibibyte of garbage
// as the state file, and a configuration path that names a directory or a FIFO. The agent
// ships what qualifies, passes over the rest and keeps running; a configuration it cannot
// read ends it at once with its error line.

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/agent_checks.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

constexpr auto kWait = seconds(20);
constexpr size_t kMiB = size_t{1} << 20;

const std::string kFilterLine =
    "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta sequenceId=\"1\"] "
    "77,,,0123456789abcdef,igb0,match,block,in,4,0x0,,64,12345,0,DF,6,tcp,60,192.0.2.10,"
    "198.51.100.20,54321,443";

std::string alert(int signatureId, std::string_view extra = "") {
  return R"({"timestamp":"2024-05-01T13:45:10.123456+0200","event_type":"alert",)"
         R"("src_ip":"203.0.113.7","src_port":51515,"dest_ip":"192.0.2.10","dest_port":22,)"
         R"("proto":"TCP","alert":{"signature_id":)" +
         std::to_string(signatureId) + R"(,"severity":1)" + std::string(extra) + "}}";
}

std::string garbage(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) {
    do {
      c = static_cast<char>(rng() & 0xFF);
    } while (c == '\n' || c == '\0');  // both end a line
  }
  return s;
}

std::string nested(size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = SinkProcess::Start();
    ASSERT_FALSE(err) << err.message();
    sink = std::move(s);
  }

  void writeConfig(bool filterLog, bool eve) {
    std::string cfg = "{\"server_url\":\"" + sink->url() + "\",\"api_key\":\"" + sink->apiKey() +
                      R"(","agent_id":"fw-hostile","batch_size":50,"batch_interval_seconds":1,)" +
                      "\"max_line_bytes\":" + std::to_string(maxLineBytes) + "," +
                      "\"enable_filterlog\":" + (filterLog ? "true" : "false") +
                      ",\"filterlog_path\":\"" + filterLog_ + "\"";
    if (eve) cfg += ",\"suricata_eve_path\":\"" + eve_ + "\"";
    writeFile(config_, cfg + "}");
    ASSERT_EQ(chmod(config_.c_str(), 0600), 0);
  }

  std::unique_ptr<Process> startAgent(const std::string& configPath) {
    ProcessOptions o;
    o.args = {AGENT_BINARY, "-config", configPath, "-state", state_};
    o.cwd = dir.path().string();
    auto [p, err] = Process::Start(o);
    EXPECT_FALSE(err) << err.message();
    return std::move(p);
  }

  // Starts the agent and waits for its start line.
  std::unique_ptr<Process> startRunning() {
    auto agent = startAgent(config_);
    if (agent && !agent->waitForLine("opnsense-agent started", kWait)) {
      ADD_FAILURE() << "no start line; output:\n" << agent->output();
    }
    return agent;
  }

  TempDir dir;
  std::unique_ptr<SinkProcess> sink;
  std::string config_ = dir.file("agent.json");
  std::string state_ = dir.file("state.json");
  std::string filterLog_ = dir.file("latest.log");
  std::string eve_ = dir.file("eve.json");
  // Hostile lines within the bound are kept whole; HostileInputLong tests the default bound.
  int64_t maxLineBytes = 16 * kMiB;
};

TEST_F(HostileInput, ShipsWhatQualifiesAndKeepsRunning) {
  std::mt19937 rng(42);
  // Filter log: every line is an event, the ten-mebibyte one whole, but the blank one and
  // the one of NULs alone; a NUL inside a line ends the piece before it, so that one is two.
  const std::string huge = kFilterLine + std::string(10 * kMiB, 'A');
  std::vector<std::string> filterLines = {
      kFilterLine,
      huge,
      garbage(rng, 3000),
      "\0\0\0"s,
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 1 - [meta] 7,,,x,igb\0,match,block,in,4"s,
      "",
      kFilterLine + ",last",
  };
  std::string filterContent;
  for (const std::string& l : filterLines) filterContent += l + "\n";
  writeFile(filterLog_, filterContent);

  // EVE: only the well-formed alerts 1, 2 and 3, and 92, which a NUL ends whole.
  const std::vector<std::string> eveLines = {
      garbage(rng, 3000),
      alert(1),
      "\0\0\"alert\"\0"s,
      alert(90, R"(,"x":)" + nested(5000)),
      alert(91, R"(,"rev":)" + std::string(10000, '9')),
      alert(2, R"(,"x":)" + std::string(10000, '9')),
      alert(92) + "\0"s,
      alert(3, R"(,"signature":"nul \u0000 inside")"),
  };
  std::string eveContent;
  for (const std::string& l : eveLines) eveContent += l + "\n";
  writeFile(eve_, eveContent);
  writeFile(state_, R"({"filterlog_offset":0,"suricata_offset":0})");
  writeConfig(true, true);

  auto agent = startRunning();
  ASSERT_TRUE(agent);
  const size_t filterEvents = filterLines.size() - 2 + 1;
  const size_t expected = filterEvents + 4;
  ASSERT_TRUE(sink->waitForEvents(expected, kWait)) << agent->output();

  std::vector<size_t> rawSizes;
  std::set<int64_t> alerts;
  for (const SinkEvent& e : sink->events()) {
    if (e.text("Channel") == "OPNsenseFilter") {
      rawSizes.push_back(e.text("FilterlogRaw").size());
    } else {
      alerts.insert(e.integers.at("signature_id"));
    }
  }
  EXPECT_EQ(alerts, (std::set<int64_t>{1, 2, 3, 92}));
  ASSERT_EQ(rawSizes.size(), filterEvents);
  EXPECT_NE(std::find(rawSizes.begin(), rawSizes.end(), huge.size()), rawSizes.end());

  // Still alive and still following: a line written now arrives too.
  writeFile(filterLog_, kFilterLine + ",after\n", true);
  EXPECT_TRUE(sink->waitForEvents(expected + 1, kWait));
  ExitStatus status = agent->stop();
  EXPECT_TRUE(status.ok()) << status.describe() << "\n" << agent->output();
}

TEST_F(HostileInput, GibibyteOfGarbageAsStateMeansNoSavedPosition) {
  // Lines already in the log are not read: with no saved position the agent starts at the end.
  writeFile(filterLog_, kFilterLine + ",old\n");
  std::mt19937 rng(1);
  writeFile(state_, garbage(rng, 4 * kMiB));
  ASSERT_EQ(truncate(state_.c_str(), off_t{1} << 30), 0);  // sparse: no disk space taken
  writeConfig(true, false);

  auto agent = startRunning();
  ASSERT_TRUE(agent);
  // The garbage is kept aside at once; the follower has taken the log's end as its position
  // once the agent's own state file saves it: a line written after that is new.
  waitForSavedEnd(state_, filterLog_);
  writeFile(filterLog_, kFilterLine + ",new\n", true);
  ASSERT_TRUE(sink->waitForEvents(1, kWait)) << agent->output();
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].text("FilterlogRaw").ends_with(",new"));

  // The agent's own state file stands where the garbage was.
  ExitStatus status = agent->stop();
  EXPECT_TRUE(status.ok()) << status.describe();
  EXPECT_NE(readFile(state_).find("\"filterlog_offset\": "), std::string::npos);
}

TEST_F(HostileInput, ConfigurationThatIsNoFileEndsTheStart) {
  std::string directory = dir.file("conf.d");
  std::string fifo = dir.file("fifo.json");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: the start must not wait for it
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {directory, "read " + directory + ": is a directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto agent = startAgent(c.path);
    ASSERT_TRUE(agent);
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_EQ(agent->countLines("config error: reading config " + c.path + ": " + c.cause), 1u)
        << agent->output();
  }
}

// A crash-zeroed gap of 256 MiB, then the log goes on: the gap is skipped with one log line,
// the records after it arrive, and the agent's memory stays far below the gap's size. Resident
// memory is asserted, so sanitizer builds leave it out.
using HostileInputLong = HostileInput;

TEST_F(HostileInputLong, CrashZeroedGapIsSkippedWithBoundedMemory) {
  maxLineBytes = 0;  // the default, 1 MiB
  writeFile(filterLog_, kFilterLine + ",before\n");
  ASSERT_EQ(truncate(filterLog_.c_str(), off_t{256} * kMiB), 0);  // sparse: no disk taken
  writeFile(filterLog_, "\n" + kFilterLine + ",after\n", true);
  writeFile(state_, R"({"filterlog_offset":0,"suricata_offset":-1})");
  writeConfig(true, false);

  auto agent = startRunning();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(2, kWait)) << agent->output();
  auto events = sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].text("FilterlogRaw").ends_with(",after"));
  const int64_t gap = 256 * kMiB - static_cast<int64_t>(kFilterLine.size() + 8);
  EXPECT_EQ(agent->countLines(fmt::format("filterlog: {} NUL bytes at offset {} of {}: skipped",
                                          gap, kFilterLine.size() + 8, filterLog_)),
            1u)
      << agent->output();

  std::ifstream status(fmt::format("/proc/{}/status", agent->pid()));
  int64_t peakKiB = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peakKiB = std::stoll(line.substr(6));
  }
  ASSERT_GT(peakKiB, 0);
  EXPECT_LT(peakKiB, 32 * 1024) << "peak resident memory in KiB";
  ExitStatus exit = agent->stop();
  EXPECT_TRUE(exit.ok()) << exit.describe();
}

}  // namespace
}  // namespace agent::testing
