#include "throughput/latency.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "lines/filterlog_lines.h"
#include "lines/rng.h"
#include "throughput/arrivals.h"
#include "throughput/child.h"
#include "throughput/sink.h"

namespace agent::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct LatencyResult {
  int64_t lines = 0;
  int64_t missing = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double cpu = 0;
};

// The agent at its default batch size and interval follows a file that is empty at its
// start; a second and a half later (its first read comes after one), a line is appended
// every millisecond. A thread looks at the sink's output every 2 ms, so an arrival is
// seen at most that much late. The follower reads once a second and a batch of 100 fills
// in a tenth of that, so the wait for the next read is most of a line's latency.
LatencyResult runLatency(const Options& o, const WorkDir& dir, int run) {
  const std::string tag = fmt::format("latency-{}", run);
  Sink sink = startSink(o, dir, tag, "latency");
  const std::string logPath = dir.file(tag + ".log");
  writeFile(logPath, "");
  const std::string configPath = dir.file(tag + "-agent.json");
  const std::string statePath = dir.file(tag + "-state.json");
  writeFile(configPath, fmt::format(R"({{"server_url": "http://127.0.0.1:{}", "api_key": "{}", )"
                                    R"("agent_id": "bench-agent", "enable_filterlog": true, )"
                                    R"("filterlog_path": "{}", "filterlog_skip_pass": false}})"
                                    "\n",
                                    sink.port, kApiKey, logPath));
  writeFile(statePath, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");

  const int64_t lines = o.latencySeconds * 1000;
  std::vector<Clock::time_point> written(static_cast<size_t>(lines));
  Arrivals arrivals(sink.outPath, lines);
  arrivals.noteTimes();
  std::vector<std::string> command = o.wrap;
  command.insert(command.end(), {o.agent, "-config", configPath, "-state", statePath});
  Child agent = Child::spawn(command, dir.file(tag + "-agent.log"));
  std::this_thread::sleep_for(1500ms);

  // The lines are written on past the measured ones until these have all arrived, so that
  // the last measured lines see the flow the others saw rather than its end (the end of a
  // flow leaves a partial batch waiting for the batch tick, up to batch_interval_seconds).
  std::atomic<bool> arrived{false};
  std::thread watcher([&] {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(o.latencySeconds) + 30s;
    while (!arrivals.complete() && Clock::now() < giveUp) {
      std::this_thread::sleep_for(2ms);
      arrivals.refresh();
    }
    arrived.store(true);
  });
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  lines::Rng r(0x5eed'1a7e'0003);
  std::string line;
  const Clock::time_point start = Clock::now();
  for (int64_t seq = 0; seq < lines || !arrived.load(); ++seq) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seq));
    line.clear();
    lines::appendMixedFilterLogLine(line, seq, r);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      fmt::print(stderr, "e2e_throughput: writing {}: {}\n", logPath, strerror(errno));
      std::exit(1);
    }
    if (seq < lines) written[static_cast<size_t>(seq)] = Clock::now();
  }
  ::close(fd);
  watcher.join();

  LatencyResult res;
  res.lines = lines;
  res.missing = arrivals.missing();
  res.cpu = cpuSeconds(agent.stop());
  sink.process.stop();
  std::vector<double> ms;
  for (size_t i = 0; i < written.size(); ++i) {
    const Clock::time_point seen = arrivals.firstSeen()[i];
    if (seen != Clock::time_point{}) {
      ms.push_back(std::chrono::duration<double, std::milli>(seen - written[i]).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    res.medianMs = ms[ms.size() / 2];
    res.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    res.maxMs = ms.back();
  }
  std::error_code ec;
  if (!o.keep) std::filesystem::remove(sink.outPath, ec);
  return res;
}

}  // namespace

bool runLatencyCases(const Options& o, const WorkDir& dir) {
  std::vector<LatencyResult> runs;
  for (int run = 0; run < o.runs; ++run) {
    runs.push_back(runLatency(o, dir, run));
    const LatencyResult& l = runs.back();
    fmt::print(
        "latency    1000 lines/s for {} s, default batch size and interval: median {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms, agent CPU {:.2f} s, missing {}\n",
        o.latencySeconds, l.medianMs, l.p99Ms, l.maxMs, l.cpu, l.missing);
    std::fflush(stdout);
  }
  auto range = [&](auto figure) {
    auto [lo, hi] = std::minmax_element(
        runs.begin(), runs.end(),
        [&](const LatencyResult& a, const LatencyResult& b) { return figure(a) < figure(b); });
    return std::pair{figure(*lo), figure(*hi)};
  };
  auto [medLo, medHi] = range([](const LatencyResult& l) { return l.medianMs; });
  auto [p99Lo, p99Hi] = range([](const LatencyResult& l) { return l.p99Ms; });
  fmt::print("latency    over {} runs: median {:.0f}-{:.0f} ms, p99 {:.0f}-{:.0f} ms\n",
             runs.size(), medLo, medHi, p99Lo, p99Hi);
  return std::all_of(runs.begin(), runs.end(),
                     [](const LatencyResult& l) { return l.missing == 0; });
}

}  // namespace agent::bench
