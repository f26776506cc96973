// Numbered filter log lines for delivery tests: each line carries its sequence number in the
// rule label ("lbl<seq>"), so the raw line in every event the sink records tells which line
// it came from, and a test can check that every line written was delivered.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lines/eve_lines.h"
#include "lines/filterlog_lines.h"
#include "support/sink_process.h"

namespace agent::testing {

// Fails the test unless every filter log event the sink holds carries one whole numbered
// line: none is the tail or head of one.
void expectWholeLines(const SinkProcess& sink);

// The lines themselves come from the line makers the benchmarks share (tools/lines): one
// block record (shipped whatever filterlog_skip_pass says), lines [from, to) of it back to
// back, and an EVE alert whose signature id is seq; each with its newline.
using lines::numberedAlertLine;
using lines::numberedFilterLogLine;
using lines::numberedFilterLogLines;

// Follows the sink's JSON Lines output file as it grows and notes which sequence numbers
// [0, expected) have arrived. Reads only what was added since the last look, so it stays
// cheap on outputs of hundreds of megabytes.
class DeliveredSequences {
 public:
  DeliveredSequences(std::string path, int64_t expected);

  // Reads what was added to the file; returns how many distinct numbers have arrived.
  int64_t refresh();
  // Refreshes until numbers [0, n) have all arrived or the timeout ends.
  bool waitForFirst(int64_t n, std::chrono::milliseconds timeout);
  bool waitForAll(std::chrono::milliseconds timeout) { return waitForFirst(expected_, timeout); }
  // Refreshes until numbers [from, to) have all arrived or the timeout ends.
  bool waitForRange(int64_t from, int64_t to, std::chrono::milliseconds timeout);

  bool has(int64_t seq) const { return seq >= 0 && seq < expected_ && seen_[seq]; }
  int64_t distinct() const { return distinct_; }
  int64_t events() const { return events_; }          // lines read, duplicates included
  int64_t unnumbered() const { return unnumbered_; }  // events without a number in range
  // The first `limit` numbers below `below` that have not arrived, as "3, 17, 18-40" text.
  std::string describeMissing(int64_t below, size_t limit = 20) const;

 private:
  std::string path_;
  int64_t expected_;
  std::vector<bool> seen_;
  int64_t distinct_ = 0;
  int64_t events_ = 0;
  int64_t unnumbered_ = 0;
  int64_t firstMissing_ = 0;  // every number below it has arrived
  int64_t readOffset_ = 0;
  std::string partial_;
};

}  // namespace agent::testing
