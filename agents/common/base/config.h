// Config: the settings of the shared agent library, as loaded from the configuration
// file. Each component keeps its own copy; nothing changes while the agent runs.
//
// The defaults live here, as the members' initial values: a setting the file leaves out
// keeps them, and the loader gives them again to one set to 0 or less (compression: empty).
// The components take the values they are given and apply no defaults of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

inline constexpr int64_t kDefaultBatchSize = 100;
inline constexpr int64_t kDefaultBatchIntervalSecs = 5;
inline constexpr int64_t kDefaultHeartbeatIntervalSecs = 30;
// The bound of a batch's body in bytes when max_batch_bytes is not set: nginx's default
// limit of a request body (client_max_body_size 1m).
inline constexpr int64_t kDefaultMaxBatchBytes = int64_t{1} << 20;
// The largest settings the agent takes; a configuration above them is refused at load, and
// components clamp to them. The event queue holds four times kBatchSizeLimit events; tick
// times (the monotonic clock plus an interval, in nanoseconds) stay far inside 64 bits.
inline constexpr int64_t kBatchSizeLimit = 1000000;
inline constexpr int64_t kIntervalSecsLimit = int64_t{100} * 365 * 24 * 3600;  // 100 years
// A batch's body is held in memory until accepted; beyond this it is a typo, not a setting.
inline constexpr int64_t kMaxBatchBytesLimit = int64_t{64} << 20;
// An event holds at most a few times its line's bytes (the raw line, the fields cut from
// it, U+FFFD for bad bytes), and its offsets are 32-bit: 64 MiB keeps far below that.
inline constexpr int64_t kMaxLineBytesLimit = int64_t{64} << 20;
// The bound of a line when max_line_bytes is not set, and the line reader's own.
inline constexpr int64_t kDefaultMaxLineBytes = int64_t{1} << 20;
// The fastest gzip level: about a fifth of the bytes of a firewall event batch for the least
// CPU; higher levels cost several times more for a few per cent fewer bytes.
inline constexpr int64_t kDefaultCompressionLevel = 1;
inline constexpr int64_t kCompressionLevelLimit = 12;  // libdeflate's highest

// The configuration file and the CA file are a few kilobytes; a file of many megabytes is
// neither, and reading it whole would cost the firewall several times its size in memory.
inline constexpr size_t kConfigFileSizeLimit = size_t{16} << 20;

struct Config {
  std::string ServerURL;
  std::string APIKey;
  std::string AgentID;
  std::string CACertPath;
  bool InsecureSkipVerify = false;
  int64_t BatchSize = kDefaultBatchSize;
  int64_t MaxBatchBytes = kDefaultMaxBatchBytes;
  int64_t BatchIntervalSecs = kDefaultBatchIntervalSecs;
  int64_t HeartbeatIntervalSecs = kDefaultHeartbeatIntervalSecs;
  std::string SuricataEvePath;
  int64_t MaxLineBytes = kDefaultMaxLineBytes;          // longer lines are skipped
  std::string Compression = "none";                     // of event batches: "none" or "gzip"
  int64_t CompressionLevel = kDefaultCompressionLevel;  // gzip's level, 1-12

  std::chrono::nanoseconds BatchInterval() const { return std::chrono::seconds(BatchIntervalSecs); }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::seconds(HeartbeatIntervalSecs);
  }
};

}  // namespace agent
