/*
 * Turns what a running agent leaves behind into values a test can compare: its output lines, the
 * offsets in its state file and the size of the file it follows. The readers take one look at the
 * present state, and waitUntil repeats such a look until it holds; waitForSavedEnd is built from
 * these pieces. The state file is matched against one exact layout, so a missing or half-written
 * file reads as nullopt and a poll simply tries again.
 */
#include "support/agent_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace agent::testing {

std::vector<std::string> logMessages(const Process& agent) {
  static const std::regex kPrefix(R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )");
  std::vector<std::string> messages;
  for (const std::string& line : agent.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, kPrefix)) {
      messages.push_back(m.suffix());
    } else {
      ADD_FAILURE() << "log line without its date and time: " << line;
      // Kept although the test has failed, so the messages still match the output line by line.
      messages.push_back(line);
    }
  }
  return messages;
}

// The text stops at the closing brace without a newline, because readSavedOffsets accepts nothing
// after it.
std::string stateFileText(int64_t filterLogOffset, int64_t suricataOffset) {
  return fmt::format("{{\n  \"filterlog_offset\": {},\n  \"suricata_offset\": {}\n}}",
                     filterLogOffset, suricataOffset);
}

std::optional<SavedOffsets> readSavedOffsets(const std::string& statePath) {
  struct stat st {};
  if (::stat(statePath.c_str(), &st) != 0) return std::nullopt;
  // The offsets' lines by a pattern; the identities' lines, which hold every file done with
  // and run to many kilobytes, by their ends (std::regex recurses once per character).
  static const std::regex kOffsets(
      "^\\{\n  \"filterlog_offset\": (-?[0-9]+),\n  \"suricata_offset\": (-?[0-9]+)");
  const std::string text = readFile(statePath);
  std::smatch m;
  if (!std::regex_search(text, m, kOffsets)) return std::nullopt;
  // The pattern is anchored at the start, so the match's length is also the index where the unread
  // rest begins.
  std::string_view rest = std::string_view(text).substr(static_cast<size_t>(m.length(0)));
  // Both members may be absent but must come in this order. Whatever is left over, such as an
  // unknown or swapped member, fails the final comparison with the closing brace.
  for (std::string_view member : {",\n  \"filterlog_file\": {", ",\n  \"suricata_file\": {"}) {
    if (!rest.starts_with(member)) continue;
    // An identity holds no object of its own: its first closing brace ends it.
    size_t end = rest.find('}', member.size());
    if (end == std::string_view::npos ||
        rest.substr(member.size(), end - member.size()).find('\n') != std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(end + 1);
  }
  if (rest != "\n}") return std::nullopt;
  return SavedOffsets{std::stoll(m[1]), std::stoll(m[2])};
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a zero timeout,
    // and once more after the last sleep.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string hostName() {
  char name[256] = {};
  // One byte is held back so that a truncated name still ends in the zero already in the buffer.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

int64_t fileSize(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  EXPECT_FALSE(error) << path << ": " << error.message();
  return error ? -1 : static_cast<int64_t>(size);
}

void waitForSavedEnd(const std::string& statePath, const std::string& logPath,
                     std::chrono::milliseconds timeout) {
  // Measured once, before the wait: the log must not grow meanwhile, since a saved offset beyond
  // this end does not compare equal.
  const int64_t end = fileSize(logPath);
  EXPECT_TRUE(waitUntil(
      [&] {
        return readSavedOffsets(statePath) == SavedOffsets{end, -1};
      },
      timeout))
      << readFile(statePath);
}

std::string dayFileName(int daysAgo) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(daysAgo) * 86400;
  struct tm local {};
  char name[32] = "";
  ::localtime_r(&t, &local);
  std::strftime(name, sizeof name, "filter_%Y%m%d.log", &local);
  return name;
}

}  // namespace agent::testing
