#include "opnsense/opnsense_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/unique_fd.h"

namespace agent {

namespace {

constexpr int64_t kDefaultBatchSize = 100;
constexpr int64_t kDefaultBatchIntervalSecs = 5;
constexpr int64_t kDefaultHeartbeatIntervalSecs = 30;

// The queue holds four times the batch size; beyond this it is a typo, not a setting.
constexpr int64_t kMaxBatchSize = 1000000;
constexpr int64_t kDefaultMaxLineBytes = int64_t{1} << 20;
// An event holds at most a few times its line's bytes (the raw line, the fields cut from
// it, U+FFFD for bad bytes), and its offsets are 32-bit: 64 MiB keeps far below that.
constexpr int64_t kMaxMaxLineBytes = int64_t{64} << 20;
// A batch's body is held in memory until accepted; beyond this it is a typo, not a setting.
constexpr int64_t kMaxMaxBatchBytes = 64 * 1024 * 1024;
// A configuration is a few hundred bytes; a file of many megabytes is not one, and reading
// it whole would cost the firewall several times its size in memory.
constexpr off_t kMaxConfigBytes = 16 * 1024 * 1024;
// Intervals become counts of nanoseconds in a signed 64-bit integer.
constexpr int64_t kMaxIntervalSecs =
    std::numeric_limits<int64_t>::max() / std::chrono::nanoseconds(std::chrono::seconds(1)).count();

// The system's reason as the rest of the agent words it: "no such file or directory".
std::string reason(int err) {
  std::string s = std::generic_category().message(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error osError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, reason(err)));
}

// The whole file. Only a regular file is read: a directory or a FIFO fails as a read
// error instead of blocking the start (the open does not wait for a FIFO's writer).
Result<std::string> readConfigFile(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return {{}, osError("open", path, errno)};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return {{}, osError("read", path, errno)};
  if (S_ISDIR(st.st_mode)) return {{}, osError("read", path, EISDIR)};
  if (!S_ISREG(st.st_mode)) {
    return {{}, Error::New(fmt::format("read {}: not a regular file", path))};
  }
  if (st.st_size > kMaxConfigBytes) return {{}, osError("read", path, EFBIG)};

  std::string content;
  try {
    content.reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::read(file.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {{}, osError("read", path, errno)};
      if (n == 0) break;
      content.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return {{}, osError("read", path, ENOMEM)};
  } catch (const std::length_error&) {
    return {{}, osError("read", path, EFBIG)};
  }
  return {std::move(content), Error()};
}

Error tooLarge(const std::string& path, std::string_view key, int64_t value, int64_t max) {
  return Error::New(
      fmt::format("config {}: {} {} is too large (at most {})", path, key, value, max));
}

}  // namespace

JsonObjectSpec configSpec(OPNsenseConfig& cfg) {
  JsonObjectSpec members;
  members.text("server_url", &cfg.ServerURL)
      .text("api_key", &cfg.APIKey)
      .text("agent_id", &cfg.AgentID)
      .text("ca_cert_path", &cfg.CACertPath)
      .boolean("insecure_skip_verify", &cfg.InsecureSkipVerify)
      .integer("batch_size", &cfg.BatchSize)
      .integer("max_batch_bytes", &cfg.MaxBatchBytes)
      .integer("batch_interval_seconds", &cfg.BatchIntervalSecs)
      .integer("heartbeat_interval_seconds", &cfg.HeartbeatIntervalSecs)
      .text("suricata_eve_path", &cfg.SuricataEvePath)
      .integer("max_line_bytes", &cfg.MaxLineBytes)
      .boolean("enable_filterlog", &cfg.EnableFilterLog)
      .text("filterlog_path", &cfg.FilterLogPath)
      .optionalBoolean("filterlog_skip_pass", &cfg.FilterLogSkipPass);
  return members;
}

Result<OPNsenseConfig> loadConfig(const std::string& path) {
  Result<std::string> content = readConfigFile(path);
  if (content.err) return {{}, Error::Wrap(fmt::format("reading config {}", path), content.err)};

  OPNsenseConfig cfg;
  JsonObjectSpec members = configSpec(cfg);
  JsonReader reader;
  if (Error err = reader.read(content.value, members)) {
    return {{}, Error::Wrap(fmt::format("parsing config {}", path), err)};
  }

  if (cfg.ServerURL.empty() || cfg.APIKey.empty() || cfg.AgentID.empty()) {
    return {{},
            Error::New(fmt::format("config {}: server_url, api_key, and agent_id are all required",
                                   path))};
  }
  if (cfg.BatchSize > kMaxBatchSize) {
    return {{}, tooLarge(path, "batch_size", cfg.BatchSize, kMaxBatchSize)};
  }
  if (cfg.MaxBatchBytes > kMaxMaxBatchBytes) {
    return {{}, tooLarge(path, "max_batch_bytes", cfg.MaxBatchBytes, kMaxMaxBatchBytes)};
  }
  if (cfg.BatchIntervalSecs > kMaxIntervalSecs) {
    return {{}, tooLarge(path, "batch_interval_seconds", cfg.BatchIntervalSecs, kMaxIntervalSecs)};
  }
  if (cfg.HeartbeatIntervalSecs > kMaxIntervalSecs) {
    return {
        {},
        tooLarge(path, "heartbeat_interval_seconds", cfg.HeartbeatIntervalSecs, kMaxIntervalSecs)};
  }

  if (cfg.MaxLineBytes > kMaxMaxLineBytes) {
    return {{}, tooLarge(path, "max_line_bytes", cfg.MaxLineBytes, kMaxMaxLineBytes)};
  }

  if (cfg.BatchSize <= 0) cfg.BatchSize = kDefaultBatchSize;
  if (cfg.MaxLineBytes <= 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxBatchBytes <= 0) cfg.MaxBatchBytes = kDefaultMaxBatchBytes;
  if (cfg.BatchIntervalSecs <= 0) cfg.BatchIntervalSecs = kDefaultBatchIntervalSecs;
  if (cfg.HeartbeatIntervalSecs <= 0) cfg.HeartbeatIntervalSecs = kDefaultHeartbeatIntervalSecs;
  if (!cfg.FilterLogSkipPass.has_value()) cfg.FilterLogSkipPass = true;
  if (cfg.FilterLogPath.empty()) cfg.FilterLogPath = kDefaultFilterLogPath;
  return {std::move(cfg), Error()};
}

}  // namespace agent
