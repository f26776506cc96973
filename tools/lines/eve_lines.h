// EVE JSON lines as Suricata writes them, newline included.
//
// Two shapes: one short alert whose signature id is its number, for tests; and a mix of
// one alert in every ten lines, the rest closed TLS flows, DNS answers and HTTP
// transactions, for the benchmark, where each alert's signature carries "bseq" and ten
// digits (see numbering.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lines/rng.h"

namespace agent::lines {

// An EVE alert whose signature id is seq ("probe <seq>" its signature).
std::string numberedAlertLine(int64_t seq);

// With large alerts, every other alert of the mix (one line in twenty) is this long,
// newline included: its signature is padded after the number.
inline constexpr size_t kLargeAlertBytes = 8192;

class EveMix {
 public:
  EveMix();
  ~EveMix();
  EveMix(const EveMix&) = delete;
  EveMix& operator=(const EveMix&) = delete;

  // Appends line number `line` of the mix (its timestamp 10 µs after line - 1's); returns
  // whether it is an alert, then numbered alertSeq. The same seed and the same lines in
  // order give the same bytes.
  bool append(std::string& out, int64_t line, int64_t alertSeq, Rng& r, bool largeAlerts);
  // Appends line number `line` as the mix's alert, numbered alertSeq, whatever its place in
  // the mix: a file of alerts alone, to weigh an alert line against the others.
  void appendAlert(std::string& out, int64_t line, int64_t alertSeq, Rng& r);

 private:
  struct Templates;
  std::unique_ptr<const Templates> templates_;
  std::vector<std::string> values_;  // the fields of the line being made
};

}  // namespace agent::lines
