// The built agent from the outside: its command line and default paths, fatal start
// errors, the start line and the stop sequence.

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWait = seconds(20);

std::unique_ptr<Process> startAgent(std::vector<std::string> options, const std::string& cwd) {
  ProcessOptions po;
  po.args = {AGENT_BINARY};
  po.args.insert(po.args.end(), options.begin(), options.end());
  po.cwd = cwd;
  auto [agent, err] = Process::Start(po);
  EXPECT_FALSE(err) << err.message();
  return std::move(agent);
}

std::string everything(const Process& agent) {
  return agent.output() + agent.output(Stream::kStderr);
}

void writeConfig(const std::string& path, const std::string& json, mode_t mode = 0600) {
  writeFile(path, json);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Signals are caught from just after the start line on; the first state save comes a tick
// later, so a signal sent after it meets the stop sequence and not the default action.
void waitForFirstSave(Process& agent, const std::string& statePath) {
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(statePath).has_value(); }, kWait))
      << everything(agent);
}

TEST(AgentEntryPoint, FatalStartErrorsEndWithStatusOneAndOneLine) {
  TempDir dir;
  const std::string missing = dir.file("missing.json");
  const std::string badCa = dir.file("ca.pem");
  writeFile(badCa,
            "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n");
  const std::string base =
      R"("server_url": "http://127.0.0.1:9", "api_key": "k", "agent_id": "fw-01")";
  ASSERT_EQ(::chmod(badCa.c_str(), 0644), 0);  // writable by its owner alone, whatever the umask
  const std::string badCaConfig = dir.file("bad-ca.json");
  writeConfig(badCaConfig, "{" + base + R"(, "ca_cert_path": ")" + badCa + "\"}");
  const std::string noSource = dir.file("no-source.json");
  writeConfig(noSource, "{" + base + R"(, "enable_filterlog": false, "suricata_eve_path": ""})");
  const std::string emptyDir = dir.file("empty");
  std::filesystem::create_directory(emptyDir);

  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string cwd;
    std::string message;
  };
  const std::string state = dir.file("state.json");
  const Case cases[] = {
      {"default config missing",
       {},
       emptyDir,
       "config error: reading config agent.json: open agent.json: no such file or directory"},
      {"named config missing",
       {"-config", missing, "-state", state},
       dir.path().string(),
       fmt::format("config error: reading config {}: open {}: no such file or directory", missing,
                   missing)},
      // The client is built before the sources are looked at.
      {"no source and a CA file without certificates",
       {"-config", badCaConfig, "-state", state},
       dir.path().string(),
       fmt::format("client error: ca_cert_path {}: no valid PEM certificates found", badCa)},
      {"no source",
       {"-config", noSource, "-state", state},
       dir.path().string(),
       "config: enable_filterlog and/or suricata_eve_path must be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = startAgent(c.options, c.cwd);
    ASSERT_TRUE(agent);
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running: " << everything(*agent);
    EXPECT_TRUE(status->exited && status->code == 1) << status->describe();
    EXPECT_EQ(logMessages(*agent), std::vector<std::string>{c.message});
    EXPECT_EQ(agent->output(Stream::kStderr), "");
    // Nothing was saved: no source ever ran.
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(dir.file("empty/state.json")));
  }
}

TEST(AgentEntryPoint, HelpAndUndefinedOptionPrintTheUsage) {
  const std::string usage = fmt::format(
      "Usage of {}:\n"
      "  -check\n"
      "    \tcheck the configuration, the source files and the server, then exit\n"
      "  -config string\n"
      "    \tpath to agent config JSON (default \"agent.json\")\n"
      "  -state string\n"
      "    \tpath to resume-state JSON (default \"state.json\")\n",
      AGENT_BINARY);
  struct Case {
    std::string option;
    int status;
    std::string stderrText;
  };
  const Case cases[] = {
      {"-h", 0, usage},
      {"-x", 2, "flag provided but not defined: -x\n" + usage},
  };
  TempDir dir;  // holds no agent.json: nothing but the option parser may run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    auto agent = startAgent({c.option}, dir.path().string());
    ASSERT_TRUE(agent);
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited && status->code == c.status) << status->describe();
    EXPECT_EQ(agent->output(Stream::kStderr), c.stderrText);
    EXPECT_EQ(agent->output(), "");
  }
}

TEST(AgentEntryPoint, StartLineNamesTheSourcesAndSigtermStopsAfterHalfASecond) {
  struct Case {
    std::string name;
    bool filterLog;
    bool eve;
    mode_t mode;
    std::string startLine;
  };
  const Case cases[] = {
      {"filter log only, config readable by all", true, false, 0644,
       "opnsense-agent started, agent_id=fw-01 filterlog=true suricata=false"},
      {"suricata only, config private", false, true, 0600,
       "opnsense-agent started, agent_id=fw-01 filterlog=false suricata=true"},
      {"both, config readable by the group", true, true, 0640,
       "opnsense-agent started, agent_id=fw-01 filterlog=true suricata=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string config = dir.file("agent.json");
    const std::string state = dir.file("state.json");
    writeFile(dir.file("filter.log"), "");
    writeFile(dir.file("eve.json"), "");
    // Nothing is sent in this test: the address needs no server behind it.
    writeConfig(config,
                fmt::format(R"({{"server_url": "http://127.0.0.1:9", "api_key": "k",
                    "agent_id": "fw-01", "enable_filterlog": {}, "filterlog_path": "{}",
                    "suricata_eve_path": "{}"}})",
                            c.filterLog, dir.file("filter.log"), c.eve ? dir.file("eve.json") : ""),
                c.mode);
    // A word after the options is ignored.
    auto agent = startAgent({"-config", config, "-state", state, "stray"}, dir.path().string());
    ASSERT_TRUE(agent);
    ASSERT_TRUE(agent->waitForLine("opnsense-agent started", kWait)) << everything(*agent);
    waitForFirstSave(*agent, state);

    const Clock::time_point signalled = Clock::now();
    ASSERT_FALSE(agent->signal(SIGTERM));
    std::optional<ExitStatus> status = agent->wait(kWait);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled);
    ASSERT_TRUE(status) << "still running: " << everything(*agent);
    EXPECT_TRUE(status->ok()) << status->describe() << everything(*agent);
    // The stop sequence pauses half a second for the sources before it ends the process.
    EXPECT_GE(took, milliseconds(480));

    std::vector<std::string> expected;
    if (c.mode & 0044) {
      expected.push_back(
          fmt::format("warning: {} is readable by other users and holds the api key (chmod 600 {})",
                      config, config));
    }
    expected.push_back(c.startLine);
    expected.push_back("shutting down...");
    EXPECT_EQ(logMessages(*agent), expected);
    EXPECT_EQ(agent->output(Stream::kStderr), "");
  }
}

TEST(AgentEntryPoint, SigintTwiceRunsOneStopSequence) {
  TempDir dir;
  const std::string config = dir.file("agent.json");
  const std::string state = dir.file("state.json");
  writeFile(dir.file("filter.log"), "");
  writeConfig(config, fmt::format(R"({{"server_url": "http://127.0.0.1:9", "api_key": "k",
      "agent_id": "fw-01", "enable_filterlog": true, "filterlog_path": "{}"}})",
                                  dir.file("filter.log")));
  auto agent = startAgent({"-config", config, "-state", state}, dir.path().string());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("opnsense-agent started", kWait)) << everything(*agent);
  waitForFirstSave(*agent, state);

  ASSERT_FALSE(agent->signal(SIGINT));
  ASSERT_FALSE(agent->signal(SIGINT));
  std::optional<ExitStatus> status = agent->wait(kWait);
  ASSERT_TRUE(status) << "still running: " << everything(*agent);
  EXPECT_TRUE(status->ok()) << status->describe();
  EXPECT_EQ(agent->countLines("shutting down..."), 1u) << agent->output();
}

TEST(AgentEntryPoint, DefaultPathsAreInTheWorkingDirectory) {
  auto [sink, err] = SinkProcess::Start();
  ASSERT_FALSE(err) << err.message();
  // The setup's files are named agent.json and state.json: the defaults.
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .agentId = "fw-cwd"});
  ASSERT_EQ(setup.config, setup.dir.file("agent.json"));
  ASSERT_EQ(setup.state, setup.dir.file("state.json"));
  // The saved offset 0 is what makes this line, written before the start, arrive.
  writeFile(setup.log, numberedFilterLogLine(0));

  auto agent = startAgent({}, setup.dir.path().string());
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("opnsense-agent started, agent_id=fw-cwd", kWait))
      << everything(*agent);
  ASSERT_TRUE(sink->waitForEvents(1, kWait)) << everything(*agent);
  waitForSavedEnd(setup.state, setup.log);
  const int64_t end = fileSize(setup.log);
  expectCleanStop(*agent);
  EXPECT_EQ(readSavedOffsets(setup.state), (SavedOffsets{end, -1}));
}

}  // namespace
}  // namespace agent::testing
