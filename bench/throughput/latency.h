// The latency mode: the agent at its default settings follows a file that grows by 1,000
// filter log lines a second, and each line is timed from its write to its event's
// arrival at the sink (median, 99th percentile, maximum), o.runs runs of
// o.latencySeconds. Mostly the wait for the follower's next read, once a second, since a
// batch of 100 fills in a tenth of that.
#pragma once

#include "throughput/files.h"
#include "throughput/options.h"

namespace agent::bench {

// Prints a row a run and the range over the runs; false when some run missed a line.
bool runLatencyCases(const Options& o, const WorkDir& dir);

}  // namespace agent::bench
