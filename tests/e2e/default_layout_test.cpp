// OPNsense's filter log as the default filterlog_path names it, end to end with the built agent
// and the ingest sink: /var/log/filter/latest.log is a link that a periodic job makes at the
// newest filter_YYYYMMDD.log, missing after a boot until the job first runs. The day's file is
// the log from the first start on; the link appearing later reads nothing twice.
#include <sys/stat.h>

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

TEST(DefaultLayout, TheDaysFileIsReadBeforeTheLinkIsMade) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir logs;
  const std::string dir = logs.file("filter");
  std::filesystem::create_directory(dir);
  const std::string latest = dir + "/latest.log";
  const std::string today = dir + "/" + dayFileName(0);
  // Lines from before the start: with no saved position they are not shipped.
  writeFile(dir + "/" + dayFileName(1), numberedFilterLogLines(200, 210));
  writeFile(today, numberedFilterLogLines(210, 220));
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .filterLogPath = latest});
  std::filesystem::remove(setup.state);  // a first start
  DeliveredSequences delivered(sink->outPath(), 100);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  // Saved once the source holds the day's file, at its end.
  waitForSavedEnd(setup.state, today);

  writeFile(today, numberedFilterLogLines(0, 50), true);
  EXPECT_TRUE(delivered.waitForFirst(50, seconds(20)))
      << delivered.describeMissing(50) << agent->output();
  // The job makes the link at the file already followed.
  std::filesystem::create_symlink(today, latest);
  std::this_thread::sleep_for(seconds(2));  // two looks at the name
  writeFile(today, numberedFilterLogLines(50, 100), true);
  EXPECT_TRUE(delivered.waitForAll(seconds(20))) << delivered.describeMissing(100);
  std::this_thread::sleep_for(seconds(3));
  delivered.refresh();
  EXPECT_EQ(delivered.events(), 100) << "read twice, or read from before the start";
  EXPECT_EQ(delivered.unnumbered(), 0) << "lines from before the start were shipped";
  expectWholeLines(*sink);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
