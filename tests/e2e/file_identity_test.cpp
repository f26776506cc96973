// Files followed by identity, end to end with the built agent and the ingest sink, on the
// firewall's real log layouts: the filter log as one file per day behind a symlinked name,
// eve.json renamed to eve.json.0 while Suricata still writes to it, rotations during an
// outage and while the agent is stopped, and saved offsets that belong to no file.
// Every line written must arrive, whole; duplicates are allowed, losses nowhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "opnsense/state.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(60);

// Re-points a symlink in one step, as the log daemon's day switch does.
void pointTo(const std::string& link, const std::string& target) {
  std::filesystem::create_symlink(target, link + ".new");
  std::filesystem::rename(link + ".new", link);
}

TEST(FileIdentity, PerDayFilesAcrossAnOutageSpanningTwoDaySwitches) {
  auto sink = startSink({"--refuse", "503"});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  const std::string day1 = setup.dir.file("filter_20261214.log");
  const std::string day2 = setup.dir.file("filter_20261215.log");
  const std::string day3 = setup.dir.file("filter_20261216.log");
  writeFile(day1, numberedFilterLogLines(0, 1000));
  std::filesystem::remove(setup.log);
  std::filesystem::create_symlink(day1, setup.log);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();

  // Each new day's file is larger than the old one's offset by the time the server is back.
  writeFile(day2, numberedFilterLogLines(1000, 4000));
  pointTo(setup.log, day2);
  std::this_thread::sleep_for(seconds(2));
  writeFile(day3, numberedFilterLogLines(4000, 4500));
  pointTo(setup.log, day3);
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(sink->accept());
  writeFile(day3, numberedFilterLogLines(4500, 4600), true);

  DeliveredSequences delivered(sink->outPath(), 4600);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(4600) << agent->output();
  expectWholeLines(*sink);
  // Once the older days were accepted and quiet, the position is the current day's.
  struct stat st {};
  ASSERT_EQ(::stat(day3.c_str(), &st), 0);
  auto onDay3 = [&] {
    ResumeState saved = loadState(setup.state);
    return saved.filterLog.file && saved.filterLog.file->key() == FileKey::of(st) &&
           saved.filterLog.offset == static_cast<int64_t>(std::filesystem::file_size(day3));
  };
  for (auto until = std::chrono::steady_clock::now() + seconds(20);
       !onDay3() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(onDay3()) << readFile(setup.state);
  expectCleanStop(*agent);
}

// newsyslog renames eve.json to eve.json.0 and signals Suricata, which goes on writing to
// the renamed file until it has reopened its log.
TEST(FileIdentity, EveRenamedWithALateWriter) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir dir;
  const std::string eve = dir.file("eve.json");
  writeFile(eve, "");
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .enableFilterLog = false,
                           .extraMembers = fmt::format(R"("suricata_eve_path": "{}")", eve)});
  writeFile(setup.state, "{\"filterlog_offset\": -1, \"suricata_offset\": 0}\n");
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  auto alerts = [](int from, int to) {
    std::string text;
    for (int id = from; id < to; ++id) text += numberedAlertLine(id);
    return text;
  };
  writeFile(eve, alerts(0, 100), true);
  ASSERT_TRUE(sink->waitForEvents(100, kWait));

  std::filesystem::rename(eve, eve + ".0");
  writeFile(eve, "");
  for (int i = 0; i < 5; ++i) {  // late: the name already holds the new file
    writeFile(eve + ".0", alerts(100 + i * 20, 120 + i * 20), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  }
  writeFile(eve, alerts(200, 300), true);

  EXPECT_TRUE(sink->waitForEvents(300, kWait)) << sink->events().size() << agent->output();
  std::vector<bool> seen(300);
  for (const SinkEvent& e : sink->events()) {
    int64_t id = e.integers.count("signature_id") ? e.integers.at("signature_id") : -1;
    if (id >= 0 && id < 300) seen[id] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), false), 0);
  expectCleanStop(*agent);
}

// The log is rotated while the agent is stopped: the lines it had not read yet are in the
// renamed file, or in the copy, which is finished first; when that file is gone, the agent
// says so. Copied and truncated, the file under the name keeps the saved inode with other
// first bytes (as a new file given a deleted one's inode does).
TEST(FileIdentity, RotationWhileStopped) {
  enum class Kind { Renamed, RenamedThenDeleted, CopiedAndTruncated };
  for (Kind kind : {Kind::Renamed, Kind::RenamedThenDeleted, Kind::CopiedAndTruncated}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto sink = startSink({});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    writeFile(setup.log, numberedFilterLogLines(0, 100));
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    DeliveredSequences delivered(sink->outPath(), 220);
    ASSERT_TRUE(delivered.waitForFirst(100, kWait));
    std::this_thread::sleep_for(seconds(2));  // accepted and saved
    expectCleanStop(*agent);

    writeFile(setup.log, numberedFilterLogLines(100, 150), true);
    if (kind == Kind::CopiedAndTruncated) {
      std::filesystem::copy_file(setup.log, setup.log + ".0");
    } else {
      std::filesystem::rename(setup.log, setup.log + ".0");
    }
    writeFile(setup.log, numberedFilterLogLines(150, 220));  // larger than the old offset
    if (kind == Kind::RenamedThenDeleted) std::filesystem::remove(setup.log + ".0");

    agent = setup.start();
    ASSERT_TRUE(agent);
    const int64_t first = kind == Kind::RenamedThenDeleted ? 150 : 0;
    EXPECT_TRUE(delivered.waitForRange(first, 220, kWait))
        << delivered.describeMissing(220) << agent->output();
    EXPECT_EQ(agent->countLines("is gone"), kind == Kind::Renamed ? 0u : 1u) << agent->output();
    expectWholeLines(*sink);
    expectCleanStop(*agent);
  }
}

// Stopped right after a switch while the server refused: the position still belongs to
// the old file, whose unaccepted lines are read again, and the new file from its start.
TEST(FileIdentity, StopRightAfterASwitchDuringAnOutage) {
  auto sink = startSink({"--refuse", "503"});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, 3000));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
  std::filesystem::rename(setup.log, setup.log + ".1");
  writeFile(setup.log, numberedFilterLogLines(3000, 3500));
  std::this_thread::sleep_for(seconds(2));
  expectCleanStop(*agent);

  ASSERT_FALSE(sink->accept());
  agent = setup.start();
  ASSERT_TRUE(agent);
  DeliveredSequences delivered(sink->outPath(), 3500);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(3500) << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

// newsyslog keeps four rotations (filter.log.0 to .3) and deletes the oldest at each one.
// During an outage the agent cannot drain the rotated files, so it must hold every one it
// has not finished open from its rotation on: a file deleted before it was opened is lost.
// Twenty rotations a second apart, each with more lines than the held batches take. A
// restart halfway loses only the files deleted while the agent held them unfinished (the
// price of a position kept in the log files themselves); it finds every later one.
TEST(FileIdentityLong, ManyRotationsThroughAnOutageWithTheOldestDeleted) {
  constexpr int kRotations = 20;
  constexpr int kPerFile = 1000;
  constexpr int kLines = (kRotations + 1) * kPerFile;
  for (bool restartHalfway : {false, true}) {
    SCOPED_TRACE(restartHalfway);
    auto sink = startSink({"--refuse", "503"});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    writeFile(setup.log, numberedFilterLogLines(0, kPerFile));
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
    for (int r = 1; r <= kRotations; ++r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      std::filesystem::remove(setup.log + ".3");
      for (int n = 2; n >= 0; --n) {
        if (std::filesystem::exists(setup.log + "." + std::to_string(n))) {
          std::filesystem::rename(setup.log + "." + std::to_string(n),
                                  setup.log + "." + std::to_string(n + 1));
        }
      }
      std::filesystem::rename(setup.log, setup.log + ".0");
      writeFile(setup.log, numberedFilterLogLines(r * kPerFile, (r + 1) * kPerFile));
      if (restartHalfway && r == kRotations / 2) {
        std::this_thread::sleep_for(seconds(2));
        expectCleanStop(*agent);
        agent = setup.start();
        ASSERT_TRUE(agent);
      }
    }
    std::this_thread::sleep_for(seconds(2));
    ASSERT_FALSE(sink->accept());
    // Restarted after rotation 10, the files of rotations 0 to 5 were deleted meanwhile.
    const int64_t first = restartHalfway ? (kRotations / 2 - 4) * kPerFile : 0;
    DeliveredSequences delivered(sink->outPath(), kLines);
    EXPECT_TRUE(delivered.waitForRange(first, kLines, kWait))
        << delivered.describeMissing(kLines) << agent->output();
    expectWholeLines(*sink);
    expectCleanStop(*agent);
  }
}

// Offsets from a state file written before identities were kept, or by hand, that no
// file can hold: the file is read once from its start, and the next start goes on where
// that run stopped.
TEST(FileIdentity, SavedOffsetBeyondTheEnd) {
  for (const char* offset : {"4611686018427387904", "9223372036854775797"}) {
    SCOPED_TRACE(offset);
    auto sink = startSink({});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    writeFile(setup.log, numberedFilterLogLines(0, 100));
    writeFile(setup.state,
              fmt::format("{{\"filterlog_offset\": {}, \"suricata_offset\": -1}}\n", offset));
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    DeliveredSequences delivered(sink->outPath(), 110);
    ASSERT_TRUE(delivered.waitForFirst(100, kWait)) << delivered.describeMissing(100);
    std::this_thread::sleep_for(seconds(2));
    expectCleanStop(*agent);

    writeFile(setup.log, numberedFilterLogLines(100, 110), true);
    agent = setup.start();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(110);
    std::this_thread::sleep_for(seconds(2));
    delivered.refresh();
    EXPECT_EQ(delivered.events(), 110);  // each line once
    expectCleanStop(*agent);
  }
}

}  // namespace
}  // namespace agent::testing
