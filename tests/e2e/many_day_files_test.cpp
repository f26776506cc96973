// Years of day files beside the filter log, end to end with the built agent and the ingest
// sink: OPNsense keeps as many filter_YYYYMMDD.log as its "preserve logs" setting says, and
// every one of them is done with after the first start. However many there are, none is
// read again: not while the agent idles, not at a restart after the day changed.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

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

void pointLink(const std::string& link, const std::string& target) {
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

// Numbers from here on are old days' lines, outside the range the test writes.
constexpr int kOldLine = 100000;
constexpr int kNew = 50;

class ManyDayFiles : public ::testing::TestWithParam<int> {};

TEST_P(ManyDayFiles, NoOldDayIsReadAgain) {
  const int oldDays = GetParam();
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir logs;
  const std::string dir = logs.file("filter");
  std::filesystem::create_directory(dir);
  const std::string latest = dir + "/latest.log";
  // Yesterday's file is followed; the days before it are all older.
  for (int day = 2; day < oldDays + 2; ++day) {
    writeFile(dir + "/" + dayFileName(day), numberedFilterLogLine(kOldLine + day));
  }
  const std::string yesterday = dir + "/" + dayFileName(1);
  writeFile(yesterday, numberedFilterLogLine(kOldLine + 1));
  pointLink(latest, yesterday);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .filterLogPath = latest});
  std::filesystem::remove(setup.state);  // a first start: every old day is done with
  DeliveredSequences delivered(sink->outPath(), kNew);

  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto saved = readSavedOffsets(setup.state);
        return saved && saved->filterLog == fileSize(yesterday);
      },
      seconds(20)))
      << agent->output();
  writeFile(yesterday, numberedFilterLogLines(0, kNew / 2), true);
  EXPECT_TRUE(delivered.waitForFirst(kNew / 2, seconds(20)))
      << delivered.describeMissing(kNew / 2) << agent->output();
  std::this_thread::sleep_for(seconds(3));  // three looks beside the name while idle
  delivered.refresh();
  EXPECT_EQ(delivered.unnumbered(), 0) << "old days read while idle";
  expectCleanStop(*agent);

  // Midnight while stopped: today's file is written and the link moves on to it.
  const std::string today = dir + "/" + dayFileName(0);
  writeFile(today, numberedFilterLogLines(kNew / 2, kNew));
  pointLink(latest, today);
  agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForAll(seconds(20)))
      << delivered.describeMissing(kNew) << agent->output();
  std::this_thread::sleep_for(seconds(3));
  delivered.refresh();
  EXPECT_EQ(delivered.unnumbered(), 0) << "old days read again at the restart";
  EXPECT_EQ(delivered.events(), kNew) << "lines read twice";
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

// Past the 512 files a save once kept, and past the 1,024 a run once remembered.
INSTANTIATE_TEST_SUITE_P(Days, ManyDayFiles, ::testing::Values(600, 1100));

}  // namespace
}  // namespace agent::testing
