// A state file the agent cannot read, end to end with the built agent and the ingest sink: it
// is said at the start with the reason, kept aside under a name of its own (never written
// over), and the agent ships on from the end of the log as with no state file.
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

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

// The files beside the state file whose names start with its own and ".unreadable-".
std::vector<std::string> keptAside(const AgentSetup& setup) {
  std::vector<std::string> found;
  const std::string prefix =
      std::filesystem::path(setup.state).filename().string() + ".unreadable-";
  for (const auto& entry : std::filesystem::directory_iterator(setup.dir.path())) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

TEST(StateFile, OneThatCannotBeReadIsSaidAndKeptAside) {
  const std::string trailingComma = "{\"filterlog_offset\": 0, \"suricata_offset\": -1,}\n";
  struct Case {
    const char* name;
    std::function<void(const AgentSetup&)> make;
    std::string said;  // after "state file <path> cannot be read: "
    std::function<void(const AgentSetup&, const Process&)> check;
  };
  const std::vector<Case> cases = {
      {"a trailing comma, as a hand edit leaves",
       [&](const AgentSetup& s) { writeFile(s.state, trailingComma); },
       "json: malformed JSON: .*; kept as .*\\.unreadable-[0-9]{8}T[0-9]{6}Z, and each source "
       "starts at the end of its file",
       [&](const AgentSetup& s, const Process&) {
         std::vector<std::string> aside = keptAside(s);
         ASSERT_EQ(aside.size(), 1u);
         EXPECT_EQ(readFile(aside[0]), trailingComma);
         // The position is saved again, in a file of its own.
         EXPECT_TRUE(waitUntil([&] { return readSavedOffsets(s.state).has_value(); }, kWait));
       }},
      {"a directory under the name",
       [](const AgentSetup& s) {
         std::filesystem::create_directory(s.state);
         writeFile(s.state + "/kept", "mine\n");
       },
       "read .*: is a directory; a directory is left as it is, and each source starts at the "
       "end of its file",
       [](const AgentSetup& s, const Process& agent) {
         EXPECT_TRUE(keptAside(s).empty());
         EXPECT_EQ(readFile(s.state + "/kept"), "mine\n");
         EXPECT_EQ(agent.countLines("state file " + s.state + " cannot be saved: "), 1u)
             << agent.output();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = startSink({});
    ASSERT_TRUE(sink);
    AgentSetup setup(*sink, {.binary = AGENT_BINARY});
    std::filesystem::remove(setup.state);
    c.make(setup);
    writeFile(setup.log, numberedFilterLogLines(0, 30));  // written while stopped
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    EXPECT_TRUE(agent->waitForLine(
        std::regex("state file " + setup.state + " cannot be read: " + c.said), kWait))
        << agent->output();
    // Read from the end, at the next look.
    std::this_thread::sleep_for(seconds(2));
    writeFile(setup.log, numberedFilterLogLines(30, 40), true);
    DeliveredSequences delivered(sink->outPath(), 40);
    EXPECT_TRUE(delivered.waitForRange(30, 40, kWait)) << agent->output();
    c.check(setup, *agent);
    expectCleanStop(*agent);
  }
}

}  // namespace
}  // namespace agent::testing
