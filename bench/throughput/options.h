// The tool's command line: which cases run, how large, how often, and which binaries. A
// malformed command line is refused with the reason; --help prints the usage and exits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent::bench {

struct Options {
  bool filterLog = true;
  bool filterLogGzip = true;
  bool filterLogSlow = true;
  bool eve = true;
  bool eve8k = true;
  bool eveAlerts = false;  // only when asked for: the profile weighs alert lines by it
  bool latency = true;
  int64_t latencySeconds = 10;
  int64_t filterLogLines = 1'000'000;
  int64_t eveLines = 2'000'000;
  std::vector<int64_t> filterLogBatches = {100, 1000};
  std::vector<int64_t> eveBatches = {100};
  int runs = 5;
  std::string agent = AGENT_BINARY;
  std::string sink = SINK_BINARY;
  bool keep = false;
  std::vector<std::string> wrap;
  std::string self;  // this tool, run again for the floors
};

// A whole number above zero, or nullopt.
std::optional<int64_t> positive(std::string_view text);

// nullopt after printing why (or the usage, for --help: then exit 0).
std::optional<Options> parseOptions(int argc, char** argv);

}  // namespace agent::bench
