/*
 * Runs the agent once against a fresh sink and collects the figures of that run. runOnce starts
 * the sink first, because the agent's configuration needs its port, then writes the configuration
 * and state files, spawns the agent and polls until all events have arrived. The sink's cheap
 * event counter decides when the output file is worth reading through Arrivals. Shutdown order
 * matters: the wire count is asked for while the sink still answers, then the agent is stopped,
 * then the sink, and only then is the file read for the last time.
 */
#include "throughput/run.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "throughput/arrivals.h"
#include "throughput/child.h"
#include "throughput/sink.h"

namespace agent::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string agentConfig(const std::string& mode, int port, int64_t batch,
                        const std::string& inputPath) {
  // The prefix match gives filterlog-slow and filterlog-gzip the same source as filterlog; any
  // other mode reads EVE.
  std::string sources =
      mode.starts_with("filterlog")
          ? fmt::format(R"("enable_filterlog": true, "filterlog_path": "{}", )"
                        R"("filterlog_skip_pass": false)",
                        inputPath)
          : fmt::format(R"("enable_filterlog": false, "suricata_eve_path": "{}")", inputPath);
  return fmt::format(
      R"({{"server_url": "http://127.0.0.1:{}", "api_key": "{}", "agent_id": "bench-agent", )"
      R"("batch_size": {}, "batch_interval_seconds": 1, "compression": "{}", {}}})"
      "\n",
      port, kApiKey, batch, gzipBodies(mode) ? "gzip" : "none", sources);
}

// The tag, such as eve-100-2, keeps the files of different modes, batches and runs apart in the
// shared directory. The timeout grows with the input: 1,000,000 lines allow 60 + 50 = 110 s.
Result runOnce(const Options& o, const WorkDir& dir, const std::string& mode, const Input& in,
               int64_t batch, int run, const std::string& keepEventsAt) {
  const std::string tag = fmt::format("{}-{}-{}", mode, batch, run);
  Sink sink = startSink(o, dir, tag, mode);

  const std::string configPath = dir.file(tag + "-agent.json");
  const std::string statePath = dir.file(tag + "-state.json");
  writeFile(configPath, agentConfig(mode, sink.port, batch, in.path));
  writeFile(statePath, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");

  Result res;
  res.mode = mode;
  res.batch = batch;
  res.lines = in.lines;
  Arrivals arrivals(sink.outPath, in.expected);
  // Generous: a slow build or a busy machine still finishes, a stuck agent does not hang us.
  const auto timeout = 60s + std::chrono::seconds(in.lines / 20'000);

  const Clock::time_point start = Clock::now();
  // The agent's command goes after the wrapper's words; with an empty wrapper the agent is started
  // directly.
  std::vector<std::string> command = o.wrap;
  command.insert(command.end(), {o.agent, "-config", configPath, "-state", statePath});
  Child agent = Child::spawn(command, dir.file(tag + "-agent.log"));
  int64_t lastLooked = -1;
  // Times are taken just before each query, so they are only as fine as the 5 ms sleep plus the
  // query itself. A sink that does not answer counts as holding 0 events, and the loop simply
  // tries again.
  for (;;) {
    std::this_thread::sleep_for(5ms);
    Clock::time_point now = Clock::now();
    int64_t count = sink.events().value_or(0);
    if (count > 0 && res.firstEvent == 0) {
      res.firstEvent = std::chrono::duration<double>(now - start).count();
    }
    // The sink counts a batch after writing it out: what it counts is in the file.
    if (count >= in.expected && count != lastLooked) {
      // Reaching the expected count is not proof of completeness, since duplicates count too: with
      // 1,000 expected, 999 distinct events and one repeat also make 1,000. Remembering the count
      // avoids reading the file again until it changes.
      lastLooked = count;
      arrivals.refresh();
      if (arrivals.complete()) {
        res.wall = std::chrono::duration<double>(now - start).count();
        break;
      }
    }
    // Leaving here keeps wall at 0, which linesPerSecond turns into a rate of 0 instead of
    // dividing by it.
    if (now - start > timeout || !agent.running()) break;
  }

  if (std::optional<int64_t> wire = sink.wireBytes(); wire && in.expected > 0) {
    res.wirePerEvent = static_cast<double>(*wire) / static_cast<double>(in.expected);
  }
  struct rusage ru = agent.stop();
  res.cpu = cpuSeconds(ru);
  res.sys =
      static_cast<double>(ru.ru_stime.tv_sec) + static_cast<double>(ru.ru_stime.tv_usec) / 1e6;
  res.peakMiB = peakMiB(ru);
  res.switches = ru.ru_nvcsw + ru.ru_nivcsw;
  // Stopping the sink ends its writing, so the refresh that follows sees the final file.
  res.sinkCpu = cpuSeconds(sink.process.stop());
  arrivals.refresh();  // whatever came after the last look
  res.complete = arrivals.complete();
  res.duplicates = arrivals.duplicates();
  res.missing = arrivals.missing();
  if (!res.complete) {
    fmt::print(stderr, "e2e_throughput: {} lines missing; the agent's output:\n{}\n", res.missing,
               readFile(dir.file(tag + "-agent.log")));
  }
  // The error code overloads keep a failed move or delete from throwing and losing the run's
  // figures. A path to keep the events at takes precedence over the keep option.
  std::error_code ec;
  if (!keepEventsAt.empty()) {
    std::filesystem::rename(sink.outPath, keepEventsAt, ec);
  } else if (!o.keep) {
    std::filesystem::remove(sink.outPath, ec);  // the largest file by far
  }
  return res;
}

}  // namespace agent::bench
