// The report: the table of runs (a row each, then the best of them with the spread), the
// figures against the floors measured in the same run, the verdict on the targets, and the
// machine the figures come from. Written to standard output, flushed row by row so a long
// run shows its progress.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "throughput/post_floor.h"
#include "throughput/read_floor.h"
#include "throughput/run.h"

namespace agent::bench {

void printHeader();
void printRow(const Result& r, std::string_view note = "");

// Each figure's best over the runs (the machine is shared: the best is the least
// disturbed; duplicates and missing lines are the worst), the spread, the multiples of the
// floors, and the verdict.
void printBest(const std::vector<Result>& runs, const Floors& floors, const PostFloor& post);

// The CPU model and the number of hardware threads.
std::string machine();

}  // namespace agent::bench
