// Config: the settings of the shared agent library, as loaded from the configuration
// file. Each component keeps its own copy; nothing changes while the agent runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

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
  int64_t BatchSize = 0;
  int64_t MaxBatchBytes = 0;  // 0 or less: kDefaultMaxBatchBytes
  int64_t BatchIntervalSecs = 0;
  int64_t HeartbeatIntervalSecs = 0;
  std::string SuricataEvePath;
  int64_t MaxLineBytes = 0;      // longer lines are skipped
  std::string Compression;       // of event batches: "none" (or empty) or "gzip"
  int64_t CompressionLevel = 0;  // gzip's level, 1-12; 0 or less: kDefaultCompressionLevel

  std::chrono::nanoseconds BatchInterval() const { return std::chrono::seconds(BatchIntervalSecs); }
  std::chrono::nanoseconds HeartbeatInterval() const {
    return std::chrono::seconds(HeartbeatIntervalSecs);
  }
};

}  // namespace agent
