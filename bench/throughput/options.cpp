/*
 * Turns argv into an Options in one pass from left to right, starting from the struct's defaults.
 * --help and --keep are handled before a value is looked for; other names take the next argument,
 * which the loop then steps over. Numbers go through positive, which main also uses for the batch
 * of --floor-post. A repeated option overwrites its earlier value, and the first bad one ends the
 * parse with nullopt once the reason is on stderr.
 */
#include "throughput/options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <sstream>

#include <fmt/core.h>

namespace agent::bench {

namespace {

constexpr std::string_view kUsage =
    "Usage: e2e_throughput [options]\n"
    "\n"
    "Writes a log file, runs the agent on it from its start against a local ingest sink and\n"
    "reports wall time, lines per second, the agent's CPU time and peak memory.\n"
    "\n"
    "  --mode M         filterlog, filterlog-gzip, filterlog-slow, eve, eve-8k, latency or\n"
    "                   all (default all); filterlog-gzip has the agent send gzip bodies,\n"
    "                   filterlog-slow has the sink answer after 50 ms (on a third of the\n"
    "                   lines); eve-8k is the EVE mix with every other alert 8 KiB long\n"
    "                   (5 % of the lines), the agent's max_batch_bytes at its default;\n"
    "                   eve-alerts (not in all) is the mix's alert line alone, every line;\n"
    "                   latency writes 1,000 filter log lines a second to a file the agent\n"
    "                   follows, at its default settings, and reports each line's time from\n"
    "                   its write to its event's arrival at the sink\n"
    "  --latency-seconds N  how long the latency mode writes (default 10)\n"
    "  --lines N        lines in the file (default 1000000 filter log, 2000000 EVE)\n"
    "  --batch-size N   only this batch size (default: 100 and 1000 for the filter log,\n"
    "                   100 for EVE)\n"
    "  --runs N         runs of each case; the best and the spread are shown (default 5)\n"
    "  --agent PATH     the agent binary (default: the one built alongside)\n"
    "  --sink PATH      the ingest sink binary (default: the one built alongside)\n"
    "  --keep           keep the work directory\n"
    "  --wrap CMD       run the agent under CMD (words split at spaces), for a profile:\n"
    "                   --wrap 'valgrind --tool=callgrind' (figures are then the wrapper's;\n"
    "                   both get the SIGTERM, being one process group)\n";

}  // namespace

std::optional<int64_t> positive(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 but leaves
  // `end` short of the text's end. Empty text and values beyond int64_t come back as an error in
  // ec, and "-5" parses but fails the sign test.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// nullopt after printing why (or the usage, for --help: then exit 0).
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      fmt::print("{}", kUsage);
      // Exits here because main turns a nullopt into exit status 2.
      std::exit(0);
    }
    if (name == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "e2e_throughput: {} needs a value\n{}", name, kUsage);
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    if (name == "--mode") {
      // Each --mode sets all seven flags anew, so the defaults are dropped and of two --mode
      // options the last one counts.
      o.filterLog = value == "filterlog" || value == "all";
      o.filterLogGzip = value == "filterlog-gzip" || value == "all";
      o.filterLogSlow = value == "filterlog-slow" || value == "all";
      o.eve = value == "eve" || value == "all";
      o.eve8k = value == "eve-8k" || value == "all";
      o.latency = value == "latency" || value == "all";
      o.eveAlerts = value == "eve-alerts";
      // No flag is set only when the value matched none of the names.
      if (!o.filterLog && !o.filterLogGzip && !o.filterLogSlow && !o.eve && !o.eve8k &&
          !o.latency && !o.eveAlerts) {
        fmt::print(stderr,
                   "e2e_throughput: --mode takes filterlog, filterlog-gzip, filterlog-slow, eve, "
                   "eve-8k, eve-alerts, latency or all\n");
        return std::nullopt;
      }
    } else if (name == "--agent") {
      o.agent = value;
    } else if (name == "--sink") {
      o.sink = value;
    } else if (name == "--wrap") {
      std::istringstream words{std::string(value)};
      // Splits at whitespace alone, so quotes inside the value do not group words: 'valgrind
      // --tool=callgrind' becomes two. The braces stand for the end-of-stream iterator.
      o.wrap.assign(std::istream_iterator<std::string>(words), {});
    } else if (name == "--lines" || name == "--batch-size" || name == "--runs" ||
               name == "--latency-seconds") {
      std::optional<int64_t> n = positive(value);
      if (!n) {
        fmt::print(stderr, "e2e_throughput: {} takes a positive whole number\n", name);
        return std::nullopt;
      }
      if (name == "--lines") {
        o.filterLogLines = o.eveLines = *n;
      } else if (name == "--latency-seconds") {
        o.latencySeconds = *n;
      } else if (name == "--batch-size") {
        // Replaces both lists with one size. The gzip and slow cases keep kDefaultBatchSize
        // whatever is given, and the posting floor is measured only if the size equals it.
        o.filterLogBatches = o.eveBatches = {*n};
      } else {
        // Capped while still 64 bits wide, so the cast to int cannot overflow: 5000 becomes 100.
        o.runs = static_cast<int>(std::min<int64_t>(*n, 100));
      }
    } else {
      fmt::print(stderr, "e2e_throughput: unknown option {}\n{}", name, kUsage);
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace agent::bench
