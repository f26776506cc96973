/*
 * Writes the agent's configuration, log and state file, and runs the binary on them. The
 * constructor does all the writing, so a test can replace the log or the state before it calls
 * start(). Calling start() again after a stop reuses the same files, which lets a test see the
 * agent resume from its saved offsets.
 */
#include "support/agent_setup.h"

#include <sys/stat.h>

#include <chrono>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace agent::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(10);

}  // namespace

AgentSetup::AgentSetup(const SinkProcess& sink, AgentSettings settings)
    : settings_(std::move(settings)) {
  writeFile(log, "");
  // The last two placeholders are a comma and the extra members. Both stay empty without extras,
  // so the object never ends in a stray comma. Values are pasted in as they are and must need no
  // JSON escaping.
  writeFile(config,
            fmt::format(R"({{
  "server_url": "{}",
  "api_key": "{}",
  "agent_id": "{}",
  "enable_filterlog": {},
  "filterlog_path": "{}",
  "batch_size": {},
  "batch_interval_seconds": {},
  "heartbeat_interval_seconds": {}{}{}
}}
)",
                        settings_.serverUrl.empty() ? sink.url() : settings_.serverUrl,
                        sink.apiKey(), settings_.agentId, settings_.enableFilterLog,
                        settings_.filterLogPath.empty() ? log : settings_.filterLogPath,
                        settings_.batchSize, settings_.batchIntervalSeconds,
                        settings_.heartbeatIntervalSeconds,
                        settings_.extraMembers.empty() ? "" : ",\n  ", settings_.extraMembers));
  ::chmod(config.c_str(), 0600);  // no warning about a readable api key
  // This one-line form is not the layout readSavedOffsets accepts, so it reads as nullopt until
  // the file is rewritten.
  writeFile(state, "{\"filterlog_offset\": 0, \"suricata_offset\": -1}\n");
}

std::unique_ptr<Process> AgentSetup::start() const {
  ProcessOptions po;
  po.args = {settings_.binary, "-config", config, "-state", state};
  if (settings_.maxOpenFiles > 0) {
    // The shell takes the first argument after its script as $0, here the agent's binary, and the
    // rest as $@. Through exec the agent replaces the shell, so signals and the exit status are
    // the agent's own.
    po.args.insert(po.args.begin(), {"/bin/sh", "-c",
                                     "ulimit -n " + std::to_string(settings_.maxOpenFiles) +
                                         " && exec \"$0\" \"$@\""});
  }
  po.cwd = dir.path().string();
  auto [agent, err] = Process::Start(po);
  EXPECT_FALSE(err) << err.message();
  if (err) return nullptr;
  if (!agent->waitForLine("opnsense-agent started", kStartTimeout)) {
    ADD_FAILURE() << "the agent did not start:\n"
                  << agent->output() << agent->output(Stream::kStderr);
    return nullptr;
  }
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(agent);
}

void expectCleanStop(Process& agent) {
  ExitStatus status = agent.stop(kStopGrace);
  EXPECT_TRUE(status.ok()) << status.describe() << "\n" << agent.output(Stream::kStderr);
}

}  // namespace agent::testing
