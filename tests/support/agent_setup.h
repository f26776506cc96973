// The firewall agent's files for an end-to-end test, in a directory of their own: the
// followed filter log (created empty), a configuration aimed at a sink, and a resume state
// that starts at the log's first byte; and the agent started on them.
#pragma once

#include <memory>
#include <string>

#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {

struct AgentSettings {
  std::string binary;  // the agent built with the tests: pass AGENT_BINARY
  int batchSize = 100;
  int batchIntervalSeconds = 1;
  int heartbeatIntervalSeconds = 30;
  std::string agentId = "fw-e2e";
  std::string serverUrl = "";  // empty: the sink's; a proxy in front of it otherwise
  bool enableFilterLog = true;
  // Further members, written at the end of the object, for example
  // R"("filterlog_skip_pass": false, "suricata_eve_path": "/tmp/x/eve.json")".
  std::string extraMembers = "";
  // Started under this limit of open descriptors (ulimit -n); 0: the test's own.
  int maxOpenFiles = 0;
  // The configured filterlog_path; empty: `log` below.
  std::string filterLogPath = "";
};

class AgentSetup {
 public:
  AgentSetup(const SinkProcess& sink, AgentSettings settings);

  // Starts the agent and waits for its start line; nullptr (and a test failure) otherwise.
  std::unique_ptr<Process> start() const;

  TempDir dir;
  const std::string log = dir.file("filter.log");
  const std::string config = dir.file("agent.json");
  const std::string state = dir.file("state.json");

 private:
  AgentSettings settings_;
};

// SIGTERM, and expect the agent's clean exit (status 0).
void expectCleanStop(Process& agent);

}  // namespace agent::testing
