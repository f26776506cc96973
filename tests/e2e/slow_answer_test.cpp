// An answer whose body crawls: the sink answers 200 at once and then sends its 20-byte body
// one byte a second, past the agent's 15-second time limit. The status and headers are the
// answer: every batch counts as accepted when they come, none is sent again, nothing fails.

#include <chrono>
#include <cstdint>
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

TEST(SlowAnswer, A200WhoseBodyTricklesIsAcceptedOnceAndNeverSentAgain) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->trickle(1000ms));
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .batchSize = 10, .batchIntervalSeconds = 1});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  constexpr int64_t kLines = 30;
  writeFile(setup.log, numberedFilterLogLines(0, kLines));
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(10s)) << delivered.describeMissing(kLines) << agent->output();
  // Accepted: the saved position moves past every line while the bodies still crawl.
  waitForSavedEnd(setup.state, setup.log, 10s);
  // Past the time limit of the first answers, and of their retries had there been any.
  std::this_thread::sleep_for(20s);
  delivered.refresh();
  EXPECT_EQ(delivered.events(), kLines);
  EXPECT_EQ(agent->countLines("send failed"), 0u) << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
