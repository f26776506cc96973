// The follower's hard cases, end to end with the built agent and the ingest sink, each as a
// firewall meets it: a clock stepped by hours around a restart, a start between newsyslog's
// rename and the new file (or before the writer is up), too few descriptors for the files
// rotated while stopped, more rotations during an outage than files held, a writer that
// reopens late, copy and truncate while the source waits for the server, and
// OPNsense's filter log as one file per day behind a latest.log link that lags or is
// missing. Every line written must arrive, whole; duplicates are allowed, losses nowhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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

using std::chrono::hours;
using std::chrono::seconds;

constexpr auto kWait = seconds(60);

// Sets a file's modification time `by` away from now, as a clock stepped later makes it.
void shiftTime(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) + by.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// newsyslog's rename: log.N to log.N+1, the log to log.0, and a new log with these lines.
void rotate(const std::string& log, int64_t from, int64_t to) {
  for (int n = 8; n >= 0; --n) {
    std::string older = log + "." + std::to_string(n);
    if (std::filesystem::exists(older)) {
      std::filesystem::rename(older, log + "." + std::to_string(n + 1));
    }
  }
  std::filesystem::rename(log, log + ".0");
  writeFile(log, numberedFilterLogLines(from, to));
}

// Runs the agent until lines [0, n) were delivered and saved, then stops it.
void shipAndStop(const AgentSetup& setup, DeliveredSequences& delivered, int64_t n) {
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForFirst(n, kWait)) << delivered.describeMissing(n);
  std::this_thread::sleep_for(seconds(2));  // accepted and saved
  expectCleanStop(*agent);
}

// The clock is stepped while the agent is stopped: files' times lie hours ahead of or
// behind those of the files rotated after them. Nothing is chosen by them.
TEST(FollowerGaps, ClockStepAroundARestartSkipsNoRotatedFile) {
  struct Case {
    const char* name;
    seconds savedAhead;    // the saved file's time when it was first held
    seconds savedLater;    // its time after the lines written while stopped
    seconds rotatedShift;  // the times of the files rotated after it
    bool deleteSaved;
  };
  const Case cases[] = {
      {"saved file written ahead, then stepped back", seconds(0), hours(3), seconds(0), false},
      {"held with a future time, then deleted", hours(3), hours(3), seconds(0), true},
      {"rotated files days behind the saved one", seconds(0), seconds(0), -hours(72), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = startSink({});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    writeFile(setup.log, numberedFilterLogLines(0, 100));
    if (c.savedAhead != seconds(0)) shiftTime(setup.log, c.savedAhead);
    DeliveredSequences delivered(sink->outPath(), 250);
    shipAndStop(setup, delivered, 100);

    const bool more = !c.deleteSaved;
    if (more) writeFile(setup.log, numberedFilterLogLines(100, 150), true);
    if (c.savedLater != seconds(0)) shiftTime(setup.log, c.savedLater);
    rotate(setup.log, 150, 200);
    rotate(setup.log, 200, 250);
    if (c.rotatedShift != seconds(0)) {
      shiftTime(setup.log + ".0", c.rotatedShift);
      shiftTime(setup.log, c.rotatedShift);
    }
    if (c.deleteSaved) std::filesystem::remove(setup.log + ".1");

    auto agent = setup.start();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(delivered.waitForRange(more ? 100 : 150, 250, kWait))
        << delivered.describeMissing(250) << agent->output();
    expectWholeLines(*sink);
    expectCleanStop(*agent);
  }
}

// The start falls between newsyslog's rename and the writer's new file, or comes before
// the writer is up at all: the source says so, finishes the renamed file and follows the
// new one once it is there.
TEST(FollowerGaps, StartWhileTheNameIsMissing) {
  for (bool renamed : {true, false}) {
    SCOPED_TRACE(renamed ? "in the rename gap" : "before the writer is up");
    auto sink = startSink({});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    DeliveredSequences delivered(sink->outPath(), 120);
    if (renamed) {
      writeFile(setup.log, numberedFilterLogLines(0, 50));
      shipAndStop(setup, delivered, 50);
      writeFile(setup.log, numberedFilterLogLines(50, 80), true);
      std::filesystem::rename(setup.log, setup.log + ".0");
    } else {
      std::filesystem::remove(setup.log);
    }

    auto agent = setup.start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->waitForLine("no such file or directory", kWait)) << agent->output();
    std::this_thread::sleep_for(seconds(1));
    writeFile(setup.log, numberedFilterLogLines(renamed ? 80 : 0, 120));
    EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(120) << agent->output();
    expectWholeLines(*sink);
    expectCleanStop(*agent);
  }
}

// Thirty rotations while stopped, with too few descriptors to hold them all at once: each is
// read in turn, and the ones that cannot be opened yet are named.
TEST(FollowerGaps, ManyRotationsWhileStoppedWithFewDescriptors) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .maxOpenFiles = 24});
  constexpr int kPerFile = 10;
  constexpr int kRotations = 30;
  constexpr int kLines = (kRotations + 1) * kPerFile + 100;
  writeFile(setup.log, numberedFilterLogLines(0, 100));
  DeliveredSequences delivered(sink->outPath(), kLines);
  shipAndStop(setup, delivered, 100);
  for (int r = 0; r < kRotations; ++r) {
    writeFile(setup.log, numberedFilterLogLines(100 + r * kPerFile, 100 + (r + 1) * kPerFile),
              true);
    std::filesystem::rename(setup.log, setup.log + "." + std::to_string(kRotations - 1 - r));
    writeFile(setup.log, "");
  }
  writeFile(setup.log, numberedFilterLogLines(kLines - kPerFile, kLines));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(kLines) << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

// A file saved while empty is known by its inode alone. Deleted while the agent is stopped,
// its inode may go to the next file made under the name: the file rotated in between is read
// all the same.
TEST(FollowerGaps, EmptySavedFileWhoseInodeANewFileTakes) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, "");
  {
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state).has_value(); }, kWait));
    std::this_thread::sleep_for(seconds(2));
    expectCleanStop(*agent);
  }
  struct stat st {};
  ASSERT_EQ(::stat(setup.log.c_str(), &st), 0);
  const ino_t saved = st.st_ino;
  std::filesystem::rename(setup.log, setup.log + ".1");
  writeFile(setup.log, numberedFilterLogLines(0, 50));
  std::filesystem::rename(setup.log, setup.log + ".0");
  std::filesystem::remove(setup.log + ".1");
  // The inode freed, taken by a new file when the file system gives it back.
  std::vector<std::string> others;
  bool taken = false;
  for (int i = 0; i < 20 && !taken; ++i) {
    const std::string made = setup.log + ".new" + std::to_string(i);
    writeFile(made, numberedFilterLogLines(50, 60));
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    if (st.st_ino == saved) {
      std::filesystem::rename(made, setup.log);
      taken = true;
    } else {
      others.push_back(made);
    }
  }
  for (const std::string& o : others) std::filesystem::remove(o);
  if (!taken) GTEST_SKIP() << "the file system did not give the inode back";

  DeliveredSequences delivered(sink->outPath(), 60);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(60) << agent->output();
  expectCleanStop(*agent);
}

// Copy and truncate while the source waits in Submit for a server that refuses: what the
// file held past the read offset is in the copy, and is read from there. The copy is made at
// once, or written in pieces with pauses (a cp slowed by a loaded disk), so that the agent's
// look each second finds it half written, then grown.
class CopyAndTruncate : public ::testing::TestWithParam<bool> {};

TEST_P(CopyAndTruncate, WhileWaitingForTheServer) {
  const bool inPieces = GetParam();
  auto sink = startSink({"--refuse", "503"});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .batchSize = 5});
  const std::string old = numberedFilterLogLines(0, 3000);
  writeFile(setup.log, old);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
  std::this_thread::sleep_for(seconds(2));
  if (inPieces) {
    const size_t third = old.size() / 3;
    writeFile(setup.log + ".1", old.substr(0, third));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writeFile(setup.log + ".1", old.substr(third, third), true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    writeFile(setup.log + ".1", old.substr(2 * third), true);
  } else {
    std::filesystem::copy_file(setup.log, setup.log + ".1");
  }
  ASSERT_EQ(::truncate(setup.log.c_str(), 0), 0);
  writeFile(setup.log, numberedFilterLogLines(3000, 4000), true);
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), 4000);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(4000) << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

INSTANTIATE_TEST_SUITE_P(FollowerGaps, CopyAndTruncate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InPieces" : "AtOnce"; });

// More rotations during an outage than files held open (64): at the bound the agent says so
// and takes what waits, in order, once there is room; every file is kept here, so every
// line must arrive.
TEST(FollowerGaps, MoreRotationsDuringAnOutageThanFilesHeld) {
  constexpr int kRotations = 80;
  constexpr int kPerFile = 15;
  constexpr int kLines = 100 + kRotations * kPerFile + 100;
  auto sink = startSink({"--refuse", "503"});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, 100));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
  for (int r = 0; r < kRotations; ++r) {
    int64_t from = 100 + r * kPerFile;
    writeFile(setup.log, numberedFilterLogLines(from, from + kPerFile), true);
    std::filesystem::rename(setup.log, setup.log + "." + std::to_string(1000 - r));
    writeFile(setup.log, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  writeFile(setup.log, numberedFilterLogLines(kLines - 100, kLines), true);
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), kLines);
  EXPECT_TRUE(delivered.waitForAll(seconds(120)))
      << delivered.describeMissing(kLines) << agent->output();
  EXPECT_EQ(agent->countLines("files are held open, the most it holds"), 1u) << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

// The new file is made at rotation, but the writer moves to it only seven seconds later,
// after a pause longer than the quiet period: the renamed file is not done with while its
// successor has not grown.
TEST(FollowerGaps, WriterThatReopensLate) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, 10));
  DeliveredSequences delivered(sink->outPath(), 30);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForFirst(10, kWait));
  std::filesystem::rename(setup.log, setup.log + ".0");
  writeFile(setup.log, "");
  writeFile(setup.log + ".0", numberedFilterLogLines(10, 17), true);
  std::this_thread::sleep_for(seconds(7));
  writeFile(setup.log + ".0", numberedFilterLogLines(17, 20), true);
  writeFile(setup.log, numberedFilterLogLines(20, 30), true);  // the writer reopened
  EXPECT_TRUE(delivered.waitForAll(seconds(20)))
      << delivered.describeMissing(30) << agent->output();
  expectCleanStop(*agent);
}

// A rotated file is done with (quiet, its successor grown), the agent stops, and a writer
// that had not reopened yet adds to the rotated file meanwhile: the next start reads on from
// where the file was left, not from its size at the start.
TEST(FollowerGaps, WriterAddingToAFileDoneWithWhileStopped) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, 10));
  DeliveredSequences delivered(sink->outPath(), 30);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForFirst(10, kWait));
  rotate(setup.log, 10, 20);
  ASSERT_TRUE(delivered.waitForFirst(20, kWait)) << delivered.describeMissing(20);
  // Quiet for the quiet period with its successor grown: done with, and saved as such.
  ASSERT_TRUE(waitUntil(
      [&] { return readFile(setup.state).find("\"known_count\": 1") != std::string::npos; }, kWait))
      << readFile(setup.state);
  expectCleanStop(*agent);

  writeFile(setup.log + ".0", numberedFilterLogLines(20, 25), true);
  writeFile(setup.log, numberedFilterLogLines(25, 30), true);
  agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(30) << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

// OPNsense's filter log: one file per day, latest.log a link that a periodic job re-makes at
// the newest day's file. After midnight it still names yesterday's file for a while; after
// a boot it may be missing; an oversized day is renamed filter_YYYYMMDD.NNNN.log. The day's
// file is followed within seconds whatever the link does, and the link catching up reads
// nothing twice.
TEST(FollowerGaps, DayFilesAheadOfALaggingOrMissingLink) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  const std::string day1 = setup.dir.file("filter_20261215.log");
  const std::string day2 = setup.dir.file("filter_20261216.log");
  const std::string day3 = setup.dir.file("filter_20261217.log");
  writeFile(day1, numberedFilterLogLines(0, 100));
  std::filesystem::remove(setup.log);
  std::filesystem::create_symlink(day1, setup.log);
  DeliveredSequences delivered(sink->outPath(), 500);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForFirst(100, kWait));

  // Midnight: the new day's file is written, the link still names yesterday's.
  writeFile(day1, numberedFilterLogLines(100, 110), true);
  writeFile(day2, numberedFilterLogLines(110, 200));
  EXPECT_TRUE(delivered.waitForRange(110, 200, seconds(10))) << delivered.describeMissing(200);
  // The job re-makes the link: missing for a moment, then at the new day.
  std::filesystem::remove(setup.log);
  writeFile(day2, numberedFilterLogLines(200, 250), true);
  std::filesystem::create_symlink(day2, setup.log);
  // The day grew too large: renamed away, and the log daemon writes a new file of the day.
  std::filesystem::rename(day2, setup.dir.file("filter_20261216.0001.log"));
  writeFile(setup.dir.file("filter_20261216.0001.log"), numberedFilterLogLines(250, 260), true);
  writeFile(day2, numberedFilterLogLines(260, 300));
  EXPECT_TRUE(delivered.waitForFirst(300, seconds(20))) << delivered.describeMissing(300);
  std::this_thread::sleep_for(seconds(2));
  expectCleanStop(*agent);

  // A boot: the link is missing until the job first runs; a new day began meanwhile.
  std::filesystem::remove(setup.log);
  writeFile(day2, numberedFilterLogLines(300, 350), true);
  writeFile(day3, numberedFilterLogLines(350, 450));
  agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForFirst(450, seconds(20))) << delivered.describeMissing(450);
  writeFile(day3, numberedFilterLogLines(450, 500), true);
  EXPECT_TRUE(delivered.waitForAll(seconds(10))) << delivered.describeMissing(500);
  std::filesystem::create_symlink(day3, setup.log);
  std::this_thread::sleep_for(seconds(3));
  delivered.refresh();
  const int64_t before = delivered.events();
  writeFile(day3, numberedFilterLogLine(0), true);  // one more, after the link caught up
  std::this_thread::sleep_for(seconds(3));
  delivered.refresh();
  EXPECT_EQ(delivered.events(), before + 1) << "read twice once the link caught up";
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
