/*
 * Prints the benchmark table to standard output and turns a case's runs into its closing lines. A
 * caller prints the header, then a row as each run ends, then hands the whole vector of runs to
 * printBest. That function folds them into one composite Result, compares it with the read and
 * posting floors, and passes the figures to judge, whose verdict describe puts into words. No
 * state is kept between calls.
 */
#include "throughput/report.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "throughput/verdict.h"

namespace agent::bench {

// The column widths are the same as in printRow's format string; a width changed in one must
// change in the other or the table goes out of line.
void printHeader() {
  fmt::print(
      "{:<14} {:>6} {:>10} {:>8} {:>10} {:>7} {:>8} {:>8} {:>9} {:>6} {:>8} {:>8} {:>8} {:>9} "
      "{:>8}\n",
      "mode", "batch", "lines", "wall s", "lines/s", "CPU s", "us/line", "sys us/l", "peak MiB",
      "dups", "missing", "first s", "sink CPU", "switches", "wire B/ev");
}

// The note follows the last column with no separator, so it must bring its own leading spaces, as
// printBest's does.
void printRow(const Result& r, std::string_view note) {
  fmt::print(
      "{:<14} {:>6} {:>10} {:>8.2f} {:>10.0f} {:>7.2f} {:>8.3f} {:>8.3f} {:>9.1f} {:>6} {:>8} "
      "{:>8.2f} {:>8.2f} {:>9} {:>8.0f}{}\n",
      r.mode, r.batch, r.lines, r.wall, r.linesPerSecond(), r.cpu, r.microsPerLine(),
      r.sysMicrosPerLine(), r.peakMiB, r.duplicates, r.missing, r.firstEvent, r.sinkCpu, r.switches,
      r.wirePerEvent, note);
  std::fflush(stdout);
}

// Needs at least one run, since it starts from the front. The best is a composite that may match
// no single run: over 1,000,000 lines, runs of 2.0 s wall with 1.0 s CPU and 1.6 s wall with 1.2 s
// CPU give 1.6 s and 1.0 s, so 625,000 lines/s at 1.000 us/line.
void printBest(const std::vector<Result>& runs, const Floors& floors, const PostFloor& post) {
  const double floorMicros = floors.process;
  Result best = runs.front();
  double cpuLo = best.microsPerLine();
  double cpuHi = cpuLo;
  for (const Result& r : runs) {
    cpuLo = std::min(cpuLo, r.microsPerLine());
    cpuHi = std::max(cpuHi, r.microsPerLine());
    best.wall = std::min(best.wall, r.wall);
    best.firstEvent = std::min(best.firstEvent, r.firstEvent);
    best.cpu = std::min(best.cpu, r.cpu);
    best.sys = std::min(best.sys, r.sys);
    best.peakMiB = std::min(best.peakMiB, r.peakMiB);
    best.sinkCpu = std::min(best.sinkCpu, r.sinkCpu);
    best.switches = std::min(best.switches, r.switches);
    // Taking the maximum here lets a single lossy run reach the verdict, even when the other runs
    // lost nothing.
    best.duplicates = std::max(best.duplicates, r.duplicates);
    best.missing = std::max(best.missing, r.missing);
  }
  if (runs.size() > 1) {
    printRow(best, fmt::format("  best of {}", runs.size()));
    // Ranges come from the runs themselves, not from the composite, and each figure finds its own
    // lowest and highest run.
    auto spread = [&](auto figure) {
      auto [lo, hi] = std::minmax_element(
          runs.begin(), runs.end(),
          [&](const Result& a, const Result& b) { return figure(a) < figure(b); });
      return std::pair{figure(*lo), figure(*hi)};
    };
    auto [lLo, lHi] = spread([](const Result& r) { return r.linesPerSecond(); });
    auto [cLo, cHi] = spread([](const Result& r) { return r.microsPerLine(); });
    auto [mLo, mHi] = spread([](const Result& r) { return r.peakMiB; });
    fmt::print(
        "{:<14} {:>6} spread: {:.0f}-{:.0f} lines/s, {:.3f}-{:.3f} us/line, {:.1f}-{:.1f} MiB\n",
        best.mode, best.batch, lLo, lHi, cLo, cHi, mLo, mHi);
    // A read floor of 0 means none was measured, so the lines that divide by it are left out.
    if (floorMicros > 0) {
      fmt::print(
          "{:<14} {:>6} vs floor: CPU per line {:.2f}x ({:.2f}-{:.2f}x), max/min {:.2f}; "
          "{:.1f}x the in-process lower bound\n",
          best.mode, best.batch, best.microsPerLine() / floorMicros, cLo / floorMicros,
          cHi / floorMicros, cHi / cLo, best.microsPerLine() / floors.memchr);
    }
  } else if (floorMicros > 0) {
    fmt::print("{:<14} {:>6} vs floor: CPU per line {:.2f}x; {:.1f}x the in-process lower bound\n",
               best.mode, best.batch, best.microsPerLine() / floorMicros,
               best.microsPerLine() / floors.memchr);
  }
  // For example, 1.2 us/line with a posting floor of 0.5 and a read floor of 0.25 leaves 0.700
  // us/line, 2.80x the floor, with posting alone at 2.00x.
  if (post.best > 0 && floorMicros > 0) {
    // What the agent spends beyond posting its bytes: reading, parsing, writing JSON, batching.
    fmt::print(
        "{:<14} {:>6} less the posting floor: {:.3f} us/line, {:.2f}x the floor (posting "
        "alone: {:.2f}x)\n",
        best.mode, best.batch, cpuLo - post.best, (cpuLo - post.best) / floorMicros,
        post.best / floorMicros);
  }
  // With one run the spread is exactly 1, and judge skips it. Floors of 0 are passed on as they
  // are, for judge to report as not measured.
  const CaseFigures figures{.mode = best.mode,
                            .batch = best.batch,
                            .runs = static_cast<int>(runs.size()),
                            .microsPerLine = cpuLo,
                            .spread = cpuHi / cpuLo,
                            .peakMiB = best.peakMiB,
                            .linesPerSecond = best.linesPerSecond(),
                            .readFloor = floorMicros,
                            .postFloor = post.best,
                            .missing = best.missing};
  if (std::optional<Verdict> v = judge(figures)) {
    fmt::print("{:<14} {:>6} targets: {}\n", best.mode, best.batch, describe(*v));
  }
}

std::string machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string model = "unknown CPU";
  while (std::getline(in, line)) {
    if (line.starts_with("model name")) {
      // The value starts two characters after the colon, past the space that follows it. The first
      // match is enough, as the file repeats the line for each logical CPU; with no match the
      // model stays "unknown CPU".
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return fmt::format("{}, {} hardware threads", model, std::thread::hardware_concurrency());
}

}  // namespace agent::bench
