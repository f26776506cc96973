// The posting floor: what sending the agent's own bodies costs. The events the sink took
// from the agent (its JSON Lines output holds each event's text as the agent sent it) are
// posted again to a sink of their own, `batch` to a body, with libcurl over one kept-alive
// connection and the agent's headers, by this tool run again (--floor-post) in a process of
// its own; only the posts are timed, by that thread's CPU time (user and system). On
// loopback the kernel delivers to the sink inside the sender's system calls, so the floor
// holds the receiving side's TCP work as well as the sending side's, as the agent's does.
#pragma once

#include <cstdint>
#include <string>

#include "throughput/files.h"
#include "throughput/options.h"

namespace agent::bench {

// The child's side (--floor-post): prints "<events> <bodies> <CPU microseconds>"; 1 when a
// post failed or the events cannot be read.
int floorPost(const std::string& url, const std::string& eventsPath, int64_t batch);

// CPU microseconds per line of the input; both 0 when a run failed.
struct PostFloor {
  double best = 0;
  double worst = 0;
};

// o.runs runs of floorPost, each to a fresh sink; prints the floor's row. lines: of the
// input the events came from.
PostFloor measurePostFloor(const Options& o, const WorkDir& dir, const std::string& mode,
                           const std::string& eventsPath, int64_t batch, int64_t lines);

}  // namespace agent::bench
