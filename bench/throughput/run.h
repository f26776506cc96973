// One measured run: a sink of its own, the agent started on the whole input from offset 0
// (batch_interval_seconds 1, every line shipped), and the figures taken when the sink holds
// every numbered event or the run times out: the wall time from the agent's start, the
// agent's CPU time (user + system, from wait4 after SIGTERM, and the system part apart)
// and peak resident size, its
// context switches, the bytes on the wire, duplicates and missing lines, and the sink's own
// CPU time (to see whether the sink, not the agent, sets the pace).
#pragma once

#include <cstdint>
#include <string>

#include "throughput/files.h"
#include "throughput/inputs.h"
#include "throughput/options.h"

namespace agent::bench {

struct Result {
  std::string mode;
  int64_t batch = 0;
  int64_t lines = 0;
  double wall = 0;        // agent start until the sink held every number
  double firstEvent = 0;  // agent start until the sink held one event
  double cpu = 0;
  double sys = 0;  // of cpu, the kernel's part
  double peakMiB = 0;
  double sinkCpu = 0;
  int64_t switches = 0;     // the agent's context switches, voluntary or not
  double wirePerEvent = 0;  // bytes of the batches' bodies as sent, per event
  int64_t duplicates = 0;
  int64_t missing = 0;
  bool complete = false;

  double linesPerSecond() const { return wall > 0 ? static_cast<double>(lines) / wall : 0; }
  double microsPerLine() const { return cpu * 1e6 / static_cast<double>(lines); }
  double sysMicrosPerLine() const { return sys * 1e6 / static_cast<double>(lines); }
};

// The agent's configuration for a mode: the filter log or EVE source on inputPath, gzip
// bodies for filterlog-gzip.
std::string agentConfig(const std::string& mode, int port, int64_t batch,
                        const std::string& inputPath);

// With keepEventsAt, the sink's output (the events as the agent sent them) is moved there.
// Prints the agent's output when lines are missing.
Result runOnce(const Options& o, const WorkDir& dir, const std::string& mode, const Input& in,
               int64_t batch, int run, const std::string& keepEventsAt = {});

}  // namespace agent::bench
