// The status an operator asks for with SIGUSR1, end to end with the built agent and the
// ingest sink: one line per source and one for delivery, and nothing without the signal.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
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

using std::chrono::seconds;

constexpr auto kWait = seconds(30);

// text as a regular expression that matches it alone.
std::string literally(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.?*+()\[\]{}|^$\\])"), R"(\$&)");
}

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
                R"(accepted [0-9-]+T[0-9:]+Z, last failure none; heartbeats: 0 failed, last )"
                R"(accepted never, last failure none$)")),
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
          R"(retries, .*, last failure .*: .*503.*; heartbeats: .*$)")),
      1u)
      << agent->output();
  expectCleanStop(*agent);
}

// A source whose file is missing at start waits for it, and its status says so, from the
// first moment, then gives its figures once the file is there.
TEST(Status, ASourceWaitingForItsFileSaysSoThenGivesItsFigures) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  std::filesystem::remove(setup.log);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  const std::string waiting =
      fmt::format("status filterlog: no file held yet, {} is looked for each second", setup.log);
  // Asked again until the source has looked once (before that it says "starting").
  ASSERT_TRUE(waitUntil(
      [&] {
        EXPECT_FALSE(agent->signal(SIGUSR1));
        return agent->waitForLine(waiting, std::chrono::milliseconds(200)).has_value();
      },
      kWait))
      << agent->output();
  EXPECT_EQ(agent->countLines("status filterlog: not"), 0u) << agent->output();

  writeFile(setup.log, numberedFilterLogLines(0, 10));
  ASSERT_TRUE(sink->waitForEvents(10, kWait)) << agent->output();
  const size_t asked = agent->countLines("status delivery: ");
  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLineCount("status delivery: ", asked + 1, kWait)) << agent->output();
  EXPECT_EQ(
      agent->countLines(std::regex(R"(status filterlog: .*, 10 lines read, 10 events )"
                                   R"(submitted, [0-9]+ accepted, 0 dropped, 1 files held$)")),
      1u)
      << agent->output();
  expectCleanStop(*agent);
}

// rc.d's status right after its start sends the signal while the agent is still starting:
// it must wait for the agent to be ready, never end it. The agent is started with the
// signal blocked, so one that arrives while the program is still being loaded (before any
// of its code runs, which nothing in it can guard) also waits for it.
TEST(Status, AskedForDuringStartUpIsAnsweredOnceStarted) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    ProcessOptions po;
    po.args = {AGENT_BINARY, "-config", setup.config, "-state", setup.state};
    po.cwd = setup.dir.path().string();
    po.blockedSignals = {SIGUSR1};
    auto [agent, startErr] = Process::Start(po);
    ASSERT_FALSE(startErr) << startErr.message();
    // At once, and again a few milliseconds later, within the start-up. Signals of one
    // kind that wait together are answered once.
    ASSERT_FALSE(agent->signal(SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(round));
    ASSERT_FALSE(agent->signal(SIGUSR1));
    ASSERT_TRUE(agent->waitForLine("status delivery: ", kWait)) << agent->output();
    EXPECT_TRUE(agent->waitForLine("opnsense-agent started", kWait)) << agent->output();
    expectCleanStop(*agent);
  }
}

// Each source's line gives its figures at one moment: never more events submitted than
// lines read, nor more accepted than submitted, however fast the agent reads.
TEST(Status, FiguresAreOfOneMomentWhileTheAgentReads) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .batchSize = 500});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  constexpr int64_t kLines = 60000;
  writeFile(setup.log, numberedFilterLogLines(0, kLines), true);
  while (sink->eventLines().size() < size_t{kLines} && agent->running()) {
    ASSERT_FALSE(agent->signal(SIGUSR1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(sink->waitForEvents(kLines, kWait));
  const std::regex figures(
      "status filterlog: .* ([0-9]+) lines read, ([0-9]+) events submitted, "
      "([0-9]+) accepted");
  size_t seen = 0;
  for (const std::string& line : agent->lines()) {
    std::smatch m;
    if (!std::regex_search(line, m, figures)) continue;
    ++seen;
    const uint64_t read = std::stoull(m[1]), submitted = std::stoull(m[2]),
                   accepted = std::stoull(m[3]);
    EXPECT_LE(submitted, read) << line;
    EXPECT_LE(accepted, submitted) << line;
  }
  EXPECT_GT(seen, 0u) << agent->output();
  expectCleanStop(*agent);
}

// A position that cannot be written is said once, shown in the status, and said again once
// it is written: otherwise the next start would silently resume from an older position.
TEST(Status, APositionThatCannotBeSavedIsSaidAndShown) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  struct Case {
    std::string name;
    std::string directoryAt;  // where a directory blocks the save
    std::string reason;       // as the log and the status give it
  };
  for (bool atTmp : {true, false}) {
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    const std::string tmp = setup.state + ".tmp";
    const Case c =
        atTmp ? Case{"a directory at the temporary file", tmp, "remove " + tmp + ": is a directory"}
              : Case{"a directory at the state file", setup.state,
                     "rename " + tmp + " to " + setup.state + ": is a directory"};
    SCOPED_TRACE(c.name);
    std::filesystem::remove(c.directoryAt);
    ASSERT_TRUE(std::filesystem::create_directory(c.directoryAt));
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    // Without a state file the source starts at the end of the log: the lines go in once it
    // holds the file, as its status says.
    ASSERT_TRUE(waitUntil(
        [&] {
          EXPECT_FALSE(agent->signal(SIGUSR1));
          return agent
              ->waitForLine("status filterlog: " + setup.log + " (", std::chrono::milliseconds(200))
              .has_value();
        },
        kWait))
        << agent->output();
    // Each status is two lines: the asking is over once both are there.
    ASSERT_TRUE(waitUntil(
        [&] {
          return agent->countLines("status delivery: ") == agent->countLines("status filterlog: ");
        },
        kWait));
    const size_t asked = agent->countLines("status delivery: ");
    const size_t before = sink->eventLines().size();
    writeFile(setup.log, numberedFilterLogLines(0, 30), true);
    ASSERT_TRUE(sink->waitForEvents(before + 30, kWait));
    const std::string failed =
        fmt::format("state file {} cannot be saved: {} (", setup.state, c.reason);
    ASSERT_TRUE(agent->waitForLine(failed, kWait)) << agent->output();
    writeFile(setup.log, numberedFilterLogLines(30, 40), true);
    ASSERT_TRUE(sink->waitForEvents(before + 40, kWait));
    const std::regex notSaved(", read to [0-9]+, not saved: " + literally(c.reason) + ", ");
    const size_t notSavedBefore = agent->countLines(notSaved);
    ASSERT_FALSE(agent->signal(SIGUSR1));
    ASSERT_TRUE(agent->waitForLineCount("status delivery: ", asked + 1, kWait)) << agent->output();
    EXPECT_EQ(agent->countLines(notSaved), notSavedBefore + 1) << agent->output();

    std::filesystem::remove(c.directoryAt);
    const std::string again = fmt::format("state file {} is saved again", setup.state);
    ASSERT_TRUE(agent->waitForLine(again, kWait)) << agent->output();
    const int64_t end = static_cast<int64_t>(numberedFilterLogLines(0, 40).size());
    ASSERT_TRUE(waitUntil(
        [&] {
          auto saved = readSavedOffsets(setup.state);
          return saved && saved->filterLog == end;
        },
        kWait));
    ASSERT_FALSE(agent->signal(SIGUSR1));
    ASSERT_TRUE(agent->waitForLineCount("status delivery: ", asked + 2, kWait)) << agent->output();
    EXPECT_EQ(agent->countLines(fmt::format(", read to {}, saved {}, ", end, end)), 1u)
        << agent->output();
    // Once each, however many saves failed in between.
    EXPECT_EQ(agent->countLines(failed), 1u) << agent->output();
    EXPECT_EQ(agent->countLines(again), 1u) << agent->output();
    expectCleanStop(*agent);
  }
}

}  // namespace
}  // namespace agent::testing
