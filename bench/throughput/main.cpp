// End-to-end throughput: a log file written in full beforehand, the built agent reading it
// from its start, the ingest sink receiving the batches over local HTTP.
//
// Every line carries a sequence number ("bseq" and digits: in the rule label of a filter
// log line, in the signature of an EVE alert), so the sink's JSON Lines output tells which
// lines arrived. Measured per run: the wall time from the agent's start until the sink holds
// every number, the agent's CPU time (user + system, from wait4 after SIGTERM) and its peak
// resident size, duplicates and missing lines, and the sink's own CPU time (to see whether
// the sink, not the agent, sets the pace).
//
// The wall time holds two waits of the agent's design: its first read comes one second
// after its start, and the last, partial batch goes at a batch tick (every second here).
// Short files are therefore dominated by them; a million lines or more are not.
//
// Beside the agent's rows, each input gets its floor: the CPU time (user + system, from
// wait4, start and exit included) of a process of its own, this tool run again, that
// reads the same file (from the page cache) with std::ifstream and splits it with
// std::getline into a string line by line, and for EVE also finds the alert lines with
// memmem: the plainest program that reads and splits the file, measured as the agent is.
// The agent's CPU per line is shown as a multiple of that floor, both measured in the
// same run, so figures from different machines compare. A second row gives a lower bound:
// this process reading 64 KiB chunks and finding line ends with memchr, copying nothing,
// which leaves out the stream buffer's copy, the per-line string and the process (some
// 2-3x less); the agent's multiple of it is shown too. Reading the file cold (not from the
// page cache) costs more system time again; the agent reads lines just written, so the
// floor reads warm pages as the agent does.
//
// The other end has a floor too: posting the same bytes. For the plain cases at the default
// batch size, the events the sink took from the agent's first run are posted again, as
// bodies of the same size, by a process of its own with libcurl over one connection (only
// the posts timed). On loopback the kernel delivers to the sink inside the sender's system
// calls, so this floor holds the receiving side's TCP work as well as the sending side's.
// The agent's CPU per line less this floor is what its own work costs (reading, parsing,
// writing the JSON, batching, and what its sender spends beyond one plain connection).
//
// Two variants of the filter log case: the agent sending gzip bodies (the sink's count of
// bytes received gives the bytes on the wire per event), and the sink answering each request
// after 50 ms, as a server across a long link would.
//
// The latency mode runs the agent at its default settings on a file that grows by 1,000
// filter log lines a second, and reports the time from each line's write to its event's
// arrival at the sink (median, 99th percentile): mostly the wait for the follower's next
// read, once a second, since a batch of 100 fills in a tenth of that.
//
//   e2e_throughput [--mode filterlog|filterlog-gzip|filterlog-slow|eve|eve-8k|eve-alerts|
//                          latency|all]
//                  [--lines N] [--batch-size N] [--runs N] [--latency-seconds N]
//                  [--agent PATH] [--sink PATH] [--keep] [--wrap CMD]
//
// The parts, one job to a file beside this one: options, files and inputs (the lines from
// tools/lines), child (processes), sink and arrivals (the sink and what it received),
// read_floor and post_floor, run (one measured run), latency, report, and verdict (the
// targets each case is held to).
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "throughput/files.h"
#include "throughput/inputs.h"
#include "throughput/latency.h"
#include "throughput/options.h"
#include "throughput/post_floor.h"
#include "throughput/read_floor.h"
#include "throughput/report.h"
#include "throughput/run.h"
#include "throughput/sink.h"
#include "throughput/verdict.h"

namespace agent::bench {
namespace {

// False when some run did not deliver every line.
bool runCases(const Options& o, const WorkDir& dir, const std::string& mode, const Input& in,
              const std::vector<int64_t>& batches) {
  const Floors floors = measureFloors(o, dir, mode, in);
  bool complete = true;
  for (int64_t batch : batches) {
    // The posting floor for plain bodies at the default batch size: the first run's events
    // posted again.
    const bool postFloor = batch == kDefaultBatchSize && !gzipBodies(mode) && !slowSink(mode);
    const std::string sent = dir.file(mode + "-sent.jsonl");
    std::vector<Result> runs;
    for (int run = 0; run < o.runs; ++run) {
      runs.push_back(runOnce(o, dir, mode, in, batch, run, postFloor && run == 0 ? sent : ""));
      printRow(runs.back());
      complete = complete && runs.back().complete;
    }
    PostFloor post;
    if (postFloor) {
      post = measurePostFloor(o, dir, mode, sent, batch, in.lines);
      std::error_code ec;
      if (!o.keep) std::filesystem::remove(sent, ec);
    }
    printBest(runs, floors, post);
  }
  return complete;
}

}  // namespace
}  // namespace agent::bench

int main(int argc, char** argv) {
  using namespace agent::bench;
  if (argc == 4 && std::string_view(argv[1]) == "--floor-read") {
    return floorRead(argv[2], std::string_view(argv[3]) == "alerts");
  }
  if (argc == 5 && std::string_view(argv[1]) == "--floor-post") {
    std::optional<int64_t> batch = positive(argv[4]);
    return batch ? floorPost(argv[2], argv[3], *batch) : 2;
  }
  std::optional<Options> parsed = parseOptions(argc, argv);
  if (!parsed) return 2;
  parsed->self = argv[0];
  const Options& o = *parsed;
  ::signal(SIGPIPE, SIG_IGN);

  WorkDir dir(o.keep);
  fmt::print("machine: {}\nagent:   {}\nsink:    {}\nwork:    {}{}\n", machine(), o.agent, o.sink,
             dir.path(), o.keep ? " (kept)" : "");
  fmt::print(
      "wall s: agent start until the sink holds every line's event (first s: the first one; the\n"
      "agent reads a second after its start); CPU s and peak MiB: the agent's own.\n\n");

  std::vector<std::pair<std::string, Input>> inputs;
  if (o.filterLog) {
    Input in = writeFilterLog(dir.file("filter.log"), o.filterLogLines);
    fmt::print("filter log: {} lines, {:.1f} MiB\n", in.lines,
               static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("filterlog", in);
  }
  if (o.filterLogGzip) {
    Input in = o.filterLog ? inputs.back().second
                           : writeFilterLog(dir.file("filter.log"), o.filterLogLines);
    inputs.emplace_back("filterlog-gzip", in);
  }
  if (o.filterLogSlow) {
    // A third of the lines: at the target rate some ten seconds, the first second's wait
    // and the limit's climb from 4 transfers a small part of them.
    const int64_t lines = std::max<int64_t>(o.filterLogLines / 3, 1000);
    Input in = writeFilterLog(dir.file("filter-slow.log"), lines);
    fmt::print("filter log for the slow sink: {} lines, answers after {} ms\n", in.lines,
               kSlowAnswerMs);
    inputs.emplace_back("filterlog-slow", in);
  }
  if (o.eve) {
    Input in = writeEve(dir.file("eve.json"), o.eveLines, false);
    fmt::print("EVE: {} lines, {} alerts, {:.1f} MiB\n", in.lines, in.expected,
               static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("eve", in);
  }
  if (o.eve8k) {
    Input in = writeEve(dir.file("eve-8k.json"), o.eveLines, true);
    fmt::print("EVE with 8 KiB alerts: {} lines, {} alerts (half of them 8 KiB), {:.1f} MiB\n",
               in.lines, in.expected, static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("eve-8k", in);
  }
  if (o.eveAlerts) {
    Input in = writeEveAlerts(dir.file("eve-alerts.json"), o.eveLines);
    fmt::print("EVE alerts alone: {} lines, {:.1f} MiB\n", in.lines,
               static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("eve-alerts", in);
  }
  fmt::print("\n");
  printHeader();
  bool allComplete = true;
  for (const auto& [mode, in] : inputs) {
    allComplete &=
        runCases(o, dir, mode, in,
                 mode == "filterlog"             ? o.filterLogBatches
                 : mode.starts_with("filterlog") ? std::vector<int64_t>{kDefaultBatchSize}
                                                 : o.eveBatches);
  }
  if (o.latency) {
    fmt::print("\n");
    allComplete &= runLatencyCases(o, dir);
  }
  return allComplete ? 0 : 1;
}
