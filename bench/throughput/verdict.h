// The verdict on one case's figures: the targets it is held to, each met, missed, or not
// judged for want of a floor. It judges the numbers it is given and measures nothing, so
// its rules are tested on their own.
//
// At the agent's default batch size:
// - filter log: CPU per line at most twice the sum of its two floors (reading and
//   splitting the file; posting the same events with libcurl over one connection),
//   max/min of the CPU per line over the runs under 1.3, peak resident size under 16 MiB;
// - EVE, one alert in ten: CPU per line at most twice its read-and-find floor, peak
//   resident size under 16 MiB;
// - filter log to a sink answering after 50 ms: at least 30,000 lines a second.
// The absolute CPU per line aimed at on the reference machine (1.5 µs a filter log line,
// 0.6 µs an EVE line) is shown beside, not judged: it moves with the machine, the ratios
// do not. Other cases have no targets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent::bench {

// The agent's default batch size: the targets hold at it.
inline constexpr int64_t kDefaultBatchSize = 100;

struct CaseFigures {
  std::string mode;
  int64_t batch = 0;
  int runs = 0;
  double microsPerLine = 0;   // the agent's CPU per line, best of the runs
  double spread = 0;          // max/min of the CPU per line over the runs
  double peakMiB = 0;         // best of the runs
  double linesPerSecond = 0;  // best of the runs
  double readFloor = 0;       // µs a line to read and split (EVE: and find alerts); 0: none
  double postFloor = 0;       // µs a line to post the same events; 0: none
  int64_t missing = 0;        // the worst run's
};

enum class Status { kMet, kMissed, kNotJudged };

struct Check {
  enum Kind { kFloors, kSpread, kMemory, kRate, kDelivery } kind;
  Status status;
  std::string text;          // the target and the figure, e.g. "< 16 MiB (15.2)"
  std::string missing = {};  // for kNotJudged: what was not measured
};

struct Verdict {
  std::vector<Check> checks;
  std::string beside;  // the absolute figure against the reference machine's; may be empty
};

// nullopt for a case without targets.
std::optional<Verdict> judge(const CaseFigures& f);

// One line: each check's text and "met", "MISSED" or "not judged (...)", then the beside.
std::string describe(const Verdict& v);

}  // namespace agent::bench
