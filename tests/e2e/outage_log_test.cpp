// An outage in the agent's log, end to end: while every batch's connection is reset, new
// batches come each second and each is retried with its pause, yet the run of failures is one
// line at its start and one when delivery works again, with how many attempts failed.

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

TEST(OutageLog, ARunOfFailuresIsOneLineAtItsStartAndOneAtItsEnd) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->reset());
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 10,
                           .batchIntervalSeconds = 1,
                           .heartbeatIntervalSeconds = 3600});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  constexpr int64_t kLines = 200;
  for (int64_t n = 0; n < kLines; n += 10) {
    writeFile(setup.log, numberedFilterLogLines(n, n + 10), true);
    std::this_thread::sleep_for(1s);
  }
  const uint64_t resets = sink->stat("resets").value;
  EXPECT_GE(resets, 20u);  // every batch tried, some more than once
  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(90s)) << delivered.describeMissing(kLines) << agent->output();
  ASSERT_TRUE(agent->waitForLine("send works again after ", 10s)) << agent->output();

  EXPECT_EQ(agent->countLines(std::regex(R"(send failed \(10 events\), retrying in 1(\.\d+)?s: )"
                                         R"(Post "http://127\.0\.0\.1:\d+/v1/events": )")),
            1u)
      << agent->output();
  EXPECT_EQ(agent->countLines("send failed"), 1u) << agent->output();  // under a minute
  EXPECT_EQ(agent->countLines(std::regex(
                R"(send works again after ([2-9][0-9]|[1-9][0-9][0-9]+) failed attempts in )"
                R"([0-9]+m?[0-9]*s$)")),
            1u)
      << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
