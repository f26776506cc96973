// Checks on what the running agent leaves behind: its log messages, its resume state file
// and the host name its events carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace agent::testing {

// The agent's standard output as messages: each line without its "YYYY/MM/DD HH:MM:SS "
// prefix. A line without that prefix fails the calling test and is given whole.
std::vector<std::string> logMessages(const Process& agent);

// The resume state file exactly as the agent writes it, without file identities.
std::string stateFileText(int64_t filterLogOffset, int64_t suricataOffset);

// The two offsets in a state file as the agent writes it; nullopt when it is missing or
// of another form.
struct SavedOffsets {
  int64_t filterLog = 0;
  int64_t suricata = 0;
  bool operator==(const SavedOffsets&) const = default;
};
std::optional<SavedOffsets> readSavedOffsets(const std::string& statePath);

// Polls `done` every 20 ms until it gives true or `timeout` has passed.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

// The size of a file in bytes; the calling test fails when it cannot be read.
int64_t fileSize(const std::string& path);

// Waits until the state file saves the end of the filter log `logPath` and no EVE offset:
// every event of its lines has been accepted. Fails the calling test otherwise.
void waitForSavedEnd(const std::string& statePath, const std::string& logPath,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The name the log daemon gives the filter log's day file `daysAgo` days before today
// (local time): filter_YYYYMMDD.log.
std::string dayFileName(int daysAgo);

// The machine's host name as the agent looks it up.
std::string hostName();

}  // namespace agent::testing
