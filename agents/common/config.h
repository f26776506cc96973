// Config: the settings of the shared agent library, as loaded from the configuration
// file. Each component keeps its own copy; nothing changes while the agent runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace agent {

// The bound of a batch's body in bytes when max_batch_bytes is not set: nginx's default
// limit of a request body (client_max_body_size 1m).
inline constexpr int64_t kDefaultMaxBatchBytes = int64_t{1} << 20;

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string AgentID;
  std::string CACertPath;
  bool InsecureSkipVerify = false;
  int64_t BatchSize = 0;
  int64_t MaxBatchBytes = 0;  // 0 or less: kDefaultMaxBatchBytes
  int64_t BatchIntervalSecs = 0;
  int64_t HeartbeatIntervalSecs = 0;
  std::string SuricataEvePath;
  int64_t MaxLineBytes = 0;  // longer lines are skipped

  std::chrono::nanoseconds BatchInterval() const { return std::chrono::seconds(BatchIntervalSecs); }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::seconds(HeartbeatIntervalSecs);
  }
};

}  // namespace agent
