// Restarts around midnight on OPNsense's filter log layout, end to end with the built agent and
// the ingest sink: /var/log/filter/latest.log is a link a periodic job re-points at the newest
// filter_YYYYMMDD.log up to a minute late, so a restart often finds it naming a day other than
// the one being written. The day files are one series ordered by their names: whatever the
// link names, every line written while the agent was stopped arrives, and after a clean stop
// none arrives twice.
#include <signal.h>

#include <chrono>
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

constexpr int kTomorrow = -1;
constexpr int kToday = 0;
constexpr int kYesterday = 1;
constexpr int kOldLine = 100000;  // lines from before the first start: never shipped
constexpr int kRunning = 20;      // lines [0, kRunning) written while the agent runs
constexpr int kAll = 70;          // the rest while it is stopped

struct Case {
  const char* name;
  int linkWhileRunning;  // the day the link names while the agent runs (days ago)
  int writtenWhileRunning;
  bool oldDayDone;  // the run lasts until a day the writer left is done with
  bool killed;      // SIGKILL rather than SIGTERM
  int writtenWhileStopped;
  int linkAtRestart;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class LinkLag : public ::testing::TestWithParam<Case> {};

TEST_P(LinkLag, EveryLineWrittenWhileStoppedArrivesWhateverTheLinkNames) {
  const Case& c = GetParam();
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir logs;
  const std::string dir = logs.file("filter");
  std::filesystem::create_directory(dir);
  auto day = [&](int daysAgo) { return dir + "/" + dayFileName(daysAgo); };
  auto pointLink = [&](int daysAgo) {
    std::filesystem::remove(dir + "/latest.log");
    std::filesystem::create_symlink(day(daysAgo), dir + "/latest.log");
  };
  writeFile(day(3), numberedFilterLogLine(kOldLine + 3));
  writeFile(day(kYesterday), numberedFilterLogLine(kOldLine + 1));
  writeFile(day(c.linkWhileRunning), numberedFilterLogLine(kOldLine), true);
  pointLink(c.linkWhileRunning);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .filterLogPath = dir + "/latest.log"});
  std::filesystem::remove(setup.state);  // a first start: what is there is done with
  DeliveredSequences delivered(sink->outPath(), kAll);

  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state).has_value(); }, seconds(20)))
      << agent->output();
  writeFile(day(c.writtenWhileRunning), numberedFilterLogLines(0, kRunning), true);
  ASSERT_TRUE(delivered.waitForFirst(kRunning, seconds(20)))
      << delivered.describeMissing(kRunning) << agent->output();
  // A day the writer left is done with once quiet for 5 s with a newer one grown since.
  if (c.oldDayDone) std::this_thread::sleep_for(seconds(8));
  if (c.killed) {
    std::this_thread::sleep_for(seconds(6));  // a paced save of what was accepted
    ASSERT_FALSE(agent->signal(SIGKILL));
    agent->wait(seconds(10));
  } else {
    expectCleanStop(*agent);
  }
  const std::string firstRun = agent->output();

  writeFile(day(c.writtenWhileStopped), numberedFilterLogLines(kRunning, kAll), true);
  pointLink(c.linkAtRestart);
  agent = setup.start();
  ASSERT_TRUE(agent);
  EXPECT_TRUE(delivered.waitForAll(seconds(20)))
      << delivered.describeMissing(kAll) << firstRun << agent->output();
  std::this_thread::sleep_for(seconds(3));  // three looks beside the name
  delivered.refresh();
  if (!c.killed) {
    EXPECT_EQ(delivered.events(), kAll) << "read twice\n" << agent->output();
  }
  EXPECT_EQ(delivered.unnumbered(), 0) << "lines from before the first start were shipped";
  // No day file was renamed: a start line saying so is untrue.
  EXPECT_EQ(agent->output().find("rotated while the agent was stopped"), std::string::npos)
      << agent->output();
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, LinkLag,
    ::testing::Values(
        Case{"the link moved on at midnight while stopped", kYesterday, kYesterday, false, false,
             kToday, kToday},
        Case{"stopped before midnight and started in the link's lag", kYesterday, kYesterday, false,
             false, kToday, kYesterday},
        Case{"restarted in the link's lag while the old day is still held", kYesterday, kToday,
             false, false, kToday, kYesterday},
        Case{"restarted in the link's lag after the old day is done with", kYesterday, kToday, true,
             false, kToday, kYesterday},
        Case{"killed in the link's lag", kYesterday, kToday, false, true, kToday, kYesterday},
        Case{"the link at a future day", kTomorrow, kToday, false, false, kToday, kTomorrow},
        Case{"the writer back at yesterday's file", kToday, kToday, true, false, kYesterday,
             kToday}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (const char* p = info.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      }
      return name;
    });

}  // namespace
}  // namespace agent::testing
