// The status an operator asks for with SIGUSR1, end to end with the built agent and the
// ingest sink: one line per source and one for delivery, and nothing without the signal.
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>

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

TEST(Status, OneLinePerSourceAndOneForDeliveryOnlyWhenAsked) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  TempDir eveDir;
  const std::string eve = eveDir.file("eve.json");
  writeFile(eve, "");
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .extraMembers = fmt::format(R"("suricata_eve_path": "{}")", eve)});
  writeFile(setup.log, numberedFilterLogLines(0, 30));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(30, kWait));
  // The position moves once the events are accepted: then the status has settled.
  const int64_t end = static_cast<int64_t>(numberedFilterLogLines(0, 30).size());
  ASSERT_TRUE(waitUntil(
      [&] {
        auto saved = readSavedOffsets(setup.state);
        return saved && saved->filterLog == end;
      },
      kWait));
  EXPECT_EQ(agent->countLines("status "), 0u) << agent->output();

  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLine("status delivery: ", kWait)) << agent->output();
  const std::string logPattern = std::regex_replace(setup.log, std::regex("[.]"), "\\.");
  const std::regex filterLogLine(fmt::format(
      "status filterlog: {} \\([0-9]+:[0-9]+:[0-9]+:[0-9a-f]+\\), read to {}, saved {}, 0 bytes "
      "behind, 30 lines read, 30 events submitted, 30 accepted, 0 dropped, 1 files held$",
      logPattern, end, end));
  EXPECT_EQ(agent->countLines(filterLogLine), 1u) << agent->output();
  EXPECT_EQ(agent->countLines(std::regex(R"(status suricata: .*, read to 0, saved 0, 0 bytes )"
                                         R"(behind, 0 lines read, 0 events submitted)")),
            1u)
      << agent->output();
  EXPECT_EQ(agent->countLines(std::regex(
                R"(status delivery: 0 batches held, 0 of 4 transfers in flight, 0 retries, last )"
                R"(accepted [0-9-]+T[0-9:]+Z, last failure none$)")),
            1u)
      << agent->output();

  // The sink refuses: the status says so, and the agent goes on.
  ASSERT_FALSE(sink->refuse(503));
  writeFile(setup.log, numberedFilterLogLines(30, 31), true);
  ASSERT_TRUE(agent->waitForLine("send failed (", kWait)) << agent->output();
  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLineCount("status delivery: ", 2, kWait)) << agent->output();
  EXPECT_EQ(
      agent->countLines(std::regex(
          R"(status delivery: 1 batches held, [01] of [2-4] transfers in flight, [1-9][0-9]* )"
          R"(retries, .*, last failure .*: .*503.*$)")),
      1u)
      << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
