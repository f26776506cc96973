// The firewall agent's configuration file: one JSON object whose keys fill
// OPNsenseConfig (the shared Config plus the firewall log settings).
#pragma once

#include <optional>
#include <string>

#include "common/base/config.h"
#include "common/base/error.h"
#include "common/text/json_reader.h"

namespace agent {

inline constexpr const char* kDefaultFilterLogPath = "/var/log/filter/latest.log";

// The host OS name this agent gives the client (heartbeats) and its events ("agent.os").
inline constexpr const char* kHostOS = "opnsense";

struct OPNsenseConfig : Config {
  bool EnableFilterLog = false;
  std::string FilterLogPath;
  std::optional<bool> FilterLogSkipPass;
};

// The file's members, filling `cfg` (which must outlive the members).
JsonObjectSpec configSpec(OPNsenseConfig& cfg);

// Reads, checks and completes the configuration. On failure the record is OPNsenseConfig{} and
// the error is one of "reading config <path>: ...", "parsing config <path>: ..." or
// "config <path>: ...". Only a regular file of at most kConfigFileSizeLimit is read. Values
// above the caps are refused: batch_size above 1000000, max_batch_bytes and max_line_bytes
// above 67108864 (64 MiB), intervals above 3153600000 seconds (100 years). An api_key or
// agent_id holding a control character (CR, LF, ESC, ...) is refused; the error names the
// key and the byte's position, never the key's value.
Result<OPNsenseConfig> loadConfig(const std::string& path);

}  // namespace agent
