// The firewall agent's entry point: options, configuration, client, batcher, resume
// state, the sources, the start line, then wait for SIGINT/SIGTERM and stop.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/logger.h"
#include "common/base/stop_signal.h"
#include "common/delivery/delivery_tracker.h"
#include "common/eve/suricata.h"
#include "common/pipeline/batcher.h"
#include "common/send/client.h"
#include "opnsense/check.h"
#include "opnsense/filterlog_source.h"
#include "opnsense/opnsense_config.h"
#include "opnsense/options.h"
#include "opnsense/signal_waiter.h"
#include "opnsense/state.h"
#include "opnsense/status_file.h"
#include "opnsense/status_report.h"
#include "opnsense/strict_modes.h"

namespace agent {
namespace {

std::string lookUpHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int run(const std::vector<std::string>& args) {
  // A write to a pipe whose reader went away (the supervisor that reads the log, a peer)
  // fails with EPIPE instead of ending the process; the logger loses that line and goes on.
  ::signal(SIGPIPE, SIG_IGN);
  OptionsResult parsed = parseOptions(args);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const Options& opts = parsed.options;

  if (opts.check) {
    // -check waits for no signal: Ctrl-C ends it as it ends any command.
    SignalWaiter::unblockHandled();
    CheckResult checked = runCheck(opts.configPath, opts.statePath);
    for (const std::string& line : checked.lines) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return checked.ok ? 0 : 1;
  }

  Result<OPNsenseConfig> loaded = loadConfig(opts.configPath);
  if (loaded.err) Logger::Fatalf("config error: {}", loaded.err.message());
  const OPNsenseConfig cfg = loaded.value;
  // Refused before anything it names is used: the server, the key, the files to read.
  if (Error err = checkStrictModes(opts.configPath, cfg.CACertPath, opts.statePath)) {
    Logger::Fatalf("config error: {}", err.message());
  }
  if (Error err = checkSourcePaths(cfg.EnableFilterLog, cfg.FilterLogPath, cfg.SuricataEvePath)) {
    Logger::Fatalf("config error: {}", err.message());
  }
  if (std::optional<std::string> warning = readableConfigWarning(opts.configPath)) {
    Logger::Write(*warning);
  }

  // A CA file changed on disk is held to the start's rules before it is trusted.
  ClientOptions clientOptions;
  clientOptions.checkCaFile = [configPath = opts.configPath](const std::string& ca) {
    return checkStrictModes(configPath, ca, "");
  };
  Result<std::unique_ptr<Client>> made = Client::NewClient(cfg, kHostOS, clientOptions);
  if (made.err) Logger::Fatalf("client error: {}", made.err.message());
  std::shared_ptr<const Client> client = std::move(made.value);

  const std::string hostname = lookUpHostname();

  // The trackers outlive the batcher: its sender acknowledges events to them.
  DeliveryTracker filterLogTracker("filterlog");
  DeliveryTracker suricataTracker("suricata");
  std::unique_ptr<Batcher> batcher = NewBatcher(client, cfg);
  // The process ends through Logger::exitNow, never by leaving this scope: the tasks are
  // not joined, as the stop sequence waits for none of them.
  std::thread batcherTask([&batcher] { batcher->Run(); });

  // Caught before the start line is written, so that a signal sent by whoever waited for
  // that line always gets the stop sequence rather than the default action; and before the
  // sources open their files, so that its pipe has a descriptor even when they take all
  // the others.
  SignalWaiter signals;
  signals.start();

  StartState opened = openState(opts.statePath);
  SharedState resumeState(std::move(opened.state), std::move(opened.noSave));
  StopSignal stop;
  std::vector<std::thread> sources;

  SourceStatus filterLogStatus;
  SourceStatus suricataStatus;
  if (cfg.EnableFilterLog) {
    sources.emplace_back([cfg, &batcher, hostname, &resumeState, statePath = opts.statePath, &stop,
                          &filterLogTracker, &filterLogStatus] {
      runFilterLog(cfg, *batcher, hostname, resumeState, statePath, stop, &filterLogTracker,
                   &filterLogStatus);
    });
  }
  if (!cfg.SuricataEvePath.empty()) {
    auto getPosition = [&resumeState] { return resumeState.suricataPosition(); };
    auto setPosition = [&resumeState, statePath = opts.statePath,
                        &stop](const FilePosition& position) {
      resumeState.setSuricataPosition(position, statePath, stop.raised());
    };
    sources.emplace_back([eve = cfg.SuricataEvePath, id = cfg.AgentID, hostname, &batcher,
                          getPosition, setPosition, &stop, &suricataTracker, &suricataStatus,
                          maxLine = static_cast<size_t>(cfg.MaxLineBytes)] {
      RunSuricataEve(eve, id, kHostOS, hostname, *batcher, getPosition, setPosition, stop,
                     &suricataTracker, maxLine, &suricataStatus);
    });
  }
  if (!cfg.EnableFilterLog && cfg.SuricataEvePath.empty()) {
    Logger::Fatalf("config: enable_filterlog and/or suricata_eve_path must be set");
  }

  // One collection serves the status file and the status lines, so both tell the same.
  const DeliveryStats::Time started = std::chrono::system_clock::now();
  auto collectStatus = [&cfg, started, &resumeState, &filterLogStatus, &suricataStatus, &batcher,
                        client] {
    AgentStatus status;
    status.agentId = cfg.AgentID;
    status.started = started;
    const SharedState::Written written = resumeState.written();
    if (cfg.EnableFilterLog) {
      status.sources.push_back({"filterlog", filterLogStatus.snapshot(), written.filterLogOffset});
    }
    if (!cfg.SuricataEvePath.empty()) {
      status.sources.push_back({"suricata", suricataStatus.snapshot(), written.suricataOffset});
    }
    status.saveError = written.error;
    status.heldBatches = batcher->heldBatches();
    status.delivery = batcher->deliveryStats();
    status.caProblem = client->caCertProblem();
    return status;
  };
  StatusFileWriter statusFile(statusFilePath(opts.statePath), cfg.APIKey, collectStatus);

  Logger::Printf("opnsense-agent started, agent_id={} filterlog={} suricata={}", cfg.AgentID,
                 cfg.EnableFilterLog, !cfg.SuricataEvePath.empty());
  while (SignalWaiter::asksForStatus(signals.wait())) {
    const AgentStatus status = collectStatus();
    statusFile.writeNow(status);
    for (const AgentStatus::Source& source : status.sources) {
      Logger::Write(
          sourceStatusLine(source.name, source.snapshot, source.savedOffset, status.saveError));
    }
    Logger::Write(deliveryStatusLine(status.heldBatches, status.delivery, status.caProblem));
  }

  Logger::Printf("shutting down...");
  stop.raise();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The sources save at once as they stop; a position set before and not yet due goes now.
  resumeState.flush(opts.statePath);
  batcher->Stop();
  statusFile.finish();
  // Nothing is waited for: events not yet accepted were never counted in the saved
  // offsets, so the next start reads their lines again.
  Logger::exitNow(0);
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) {
  // Before anything else, so that no thread and no moment of the start-up lets a status
  // request or a stop take its default action.
  agent::SignalWaiter::blockHandled();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return agent::run(args);
}
