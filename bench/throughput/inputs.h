// The inputs the agent reads: a filter log and an EVE file written in full before the
// runs, from the shared line makers (tools/lines) with fixed seeds, so every run of every
// build reads the same bytes. Every line, or for EVE every alert, carries its sequence
// number, so the sink's output tells which arrived.
#pragma once

#include <cstdint>
#include <string>

namespace agent::bench {

struct Input {
  std::string path;
  int64_t lines = 0;
  int64_t expected = 0;  // numbered events the sink must receive: [0, expected)
  int64_t bytes = 0;
};

// `lines` lines of the filter log mix, each shipped (none is a pass the agent skips when
// filterlog_skip_pass is off).
Input writeFilterLog(const std::string& path, int64_t lines);
// `lines` lines of the EVE mix, one alert in ten; with largeAlerts every other alert is
// 8 KiB long.
Input writeEve(const std::string& path, int64_t lines, bool largeAlerts);
// `lines` lines, each the mix's alert.
Input writeEveAlerts(const std::string& path, int64_t lines);

}  // namespace agent::bench
