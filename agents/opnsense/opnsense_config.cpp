/*
 * Turns the agent's JSON configuration file into a checked, completed OPNsenseConfig. The text is
 * read under a size limit, parsed through a table that ties each key to a field, checked for
 * required values, control characters and caps, and then given defaults. The first failure ends
 * the load with an empty record and an error naming the path, so a caller never sees a half-filled
 * configuration.
 */
#include "opnsense/opnsense_config.h"

#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/base/file_io.h"
#include "common/text/json_reader.h"
#include "common/text/log_text.h"
#include "common/text/quoted.h"

namespace agent {

namespace {

// Puts the refused number into the message, so it suits the numeric caps only; the control
// character check words its own error to keep the api_key out of it.
Error tooLarge(const std::string& path, std::string_view key, int64_t value, int64_t max) {
  return Error::New(
      fmt::format("config {}: {} {} is too large (at most {})", path, key, value, max));
}

}  // namespace

// Nothing is read here: each entry keeps the address of a field in `cfg`, which the reader fills
// later. The key spellings are repeated in loadConfig's error texts, so a renamed key has to
// change in both.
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
      .text("compression", &cfg.Compression)
      .integer("compression_level", &cfg.CompressionLevel)
      .boolean("enable_filterlog", &cfg.EnableFilterLog)
      .text("filterlog_path", &cfg.FilterLogPath)
      .optionalBoolean("filterlog_skip_pass", &cfg.FilterLogSkipPass);
  return members;
}

Result<OPNsenseConfig> loadConfig(const std::string& path) {
  Result<std::string> content = readWholeFile(path, kConfigFileSizeLimit);
  if (content.err) return {{}, Error::Wrap(fmt::format("reading config {}", path), content.err)};

  OPNsenseConfig cfg;
  // The members point into this local `cfg`, so it has to stay in place until the read is over; it
  // is moved out only at the final return.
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
  // Both go into every request's header or body and the start line as they are: a CR or
  // LF would fail every request for ever, or forge a log line.
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"api_key", &cfg.APIKey},
                            {"agent_id", &cfg.AgentID}}) {
    // The position counts from zero: an agent_id of "ab" followed by a line feed is reported as
    // byte 2 being 0x0a.
    if (std::optional<size_t> at = firstControlCharacter(*value)) {
      return {{},
              Error::New(fmt::format("config {}: {} holds a control character (byte {} is "
                                     "0x{:02x}); remove it",
                                     path, key, *at, static_cast<unsigned char>((*value)[*at])))};
    }
  }
  // The caps are inclusive: a batch_size of 1000000 passes and 1000001 is refused. Zero and
  // negative numbers pass these checks and are replaced by defaults further down.
  if (cfg.BatchSize > kBatchSizeLimit) {
    return {{}, tooLarge(path, "batch_size", cfg.BatchSize, kBatchSizeLimit)};
  }
  if (cfg.MaxBatchBytes > kMaxBatchBytesLimit) {
    return {{}, tooLarge(path, "max_batch_bytes", cfg.MaxBatchBytes, kMaxBatchBytesLimit)};
  }
  if (cfg.BatchIntervalSecs > kIntervalSecsLimit) {
    return {{},
            tooLarge(path, "batch_interval_seconds", cfg.BatchIntervalSecs, kIntervalSecsLimit)};
  }
  if (cfg.HeartbeatIntervalSecs > kIntervalSecsLimit) {
    return {{},
            tooLarge(path, "heartbeat_interval_seconds", cfg.HeartbeatIntervalSecs,
                     kIntervalSecsLimit)};
  }

  if (cfg.MaxLineBytes > kMaxLineBytesLimit) {
    return {{}, tooLarge(path, "max_line_bytes", cfg.MaxLineBytes, kMaxLineBytesLimit)};
  }

  // Filled in before the comparison, which would otherwise refuse a file that leaves compression
  // out.
  if (cfg.Compression.empty()) cfg.Compression = "none";
  if (cfg.Compression != "none" && cfg.Compression != "gzip") {
    return {{},
            Error::New(fmt::format("config {}: compression {} is not one of \"none\", \"gzip\"",
                                   path, quoted(cfg.Compression)))};
  }
  // Checked even when compression is "none", so an excessive level fails the load either way.
  if (cfg.CompressionLevel > kCompressionLevelLimit) {
    return {{}, tooLarge(path, "compression_level", cfg.CompressionLevel, kCompressionLevelLimit)};
  }

  // Absent, zero and negative all mean the default: a batch_size of -5 becomes kDefaultBatchSize
  // without an error.
  if (cfg.BatchSize <= 0) cfg.BatchSize = kDefaultBatchSize;
  if (cfg.CompressionLevel <= 0) cfg.CompressionLevel = kDefaultCompressionLevel;
  if (cfg.MaxLineBytes <= 0) cfg.MaxLineBytes = kDefaultMaxLineBytes;
  if (cfg.MaxBatchBytes <= 0) cfg.MaxBatchBytes = kDefaultMaxBatchBytes;
  if (cfg.BatchIntervalSecs <= 0) cfg.BatchIntervalSecs = kDefaultBatchIntervalSecs;
  if (cfg.HeartbeatIntervalSecs <= 0) cfg.HeartbeatIntervalSecs = kDefaultHeartbeatIntervalSecs;
  // An absent key has to stay distinct from an explicit false until here. shouldShipFilterLogEvent
  // treats an absent value as false, so without this line passed packets would be shipped by
  // default.
  if (!cfg.FilterLogSkipPass.has_value()) cfg.FilterLogSkipPass = true;
  if (cfg.FilterLogPath.empty()) cfg.FilterLogPath = kDefaultFilterLogPath;
  return {std::move(cfg), Error()};
}

}  // namespace agent
