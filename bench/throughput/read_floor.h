// The read floor: what the plainest program that reads and splits the same file spends,
// measured as the agent is, so the agent's CPU per line reads as a multiple of it.
//
// The floor itself is this tool run again (--floor-read) in a process of its own, timed by
// wait4 with its start and exit included: it reads the file (from the page cache, as the
// agent reads lines just written) with std::ifstream and splits it with std::getline into
// a string line by line; for EVE it also finds the alert lines with memmem (the
// read-and-find floor). A lower bound beside it, not a target's floor: this process
// reading 64 KiB chunks and finding line ends with memchr, copying nothing.
#pragma once

#include <string>

#include "throughput/files.h"
#include "throughput/inputs.h"
#include "throughput/options.h"

namespace agent::bench {

// The child's side (--floor-read): reads and splits path, with findAlerts also looking for
// alerts; prints the counts, so that nothing is optimised away. 1 when the file cannot be
// read.
int floorRead(const std::string& path, bool findAlerts);

// CPU microseconds per line.
struct Floors {
  double process = 0;  // the floor the targets hold against: the best of the runs
  double memchr = 0;   // the lower bound, best of three passes
};

// The floors of an input, o.runs runs of the process floor; prints their rows. Modes not
// starting with "filterlog" are EVE and find alerts.
Floors measureFloors(const Options& o, const WorkDir& dir, const std::string& mode,
                     const Input& in);

}  // namespace agent::bench
