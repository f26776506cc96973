// The ingest sink the agent posts to: started on a free loopback port with its events
// written to a JSON Lines file, asked for its counts over its control endpoint, and how it
// answers and what the agent sends, by mode. A sink that does not start exits the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "throughput/child.h"
#include "throughput/files.h"
#include "throughput/options.h"

namespace agent::bench {

inline constexpr std::string_view kApiKey = "bench-key";

// The slow mode's sink answers each request after this long.
inline constexpr int kSlowAnswerMs = 50;
inline bool slowSink(const std::string& mode) {
  return mode == "filterlog-slow";
}
inline bool gzipBodies(const std::string& mode) {
  return mode == "filterlog-gzip";
}

struct Sink {
  Child process;
  int port = 0;
  std::string outPath;  // the events received, one JSON object a line

  // The events written out so far and the body bytes received, or nullopt when the sink
  // does not answer.
  std::optional<int64_t> events() const;
  std::optional<int64_t> wireBytes() const;
};

// Files in dir are named after tag.
Sink startSink(const Options& o, const WorkDir& dir, const std::string& tag,
               const std::string& mode);

}  // namespace agent::bench
