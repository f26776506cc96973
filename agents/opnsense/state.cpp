#include "opnsense/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/json_reader.h"
#include "common/unique_fd.h"

namespace agent {

namespace {

// The file the agent writes is under a hundred bytes. Anything beyond a mebibyte is not
// a state file, and reading it whole would only cost memory before failing to parse: it
// is treated like any other malformed file (no saved positions).
constexpr off_t kMaxStateBytes = 1 << 20;

// The whole content of a regular file of at most kMaxStateBytes, or nothing.
bool readSmallFile(const std::string& path, std::string& content) {
  // Non-blocking, so that a FIFO under the name cannot hold up the start.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return false;
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxStateBytes) {
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > static_cast<size_t>(kMaxStateBytes)) return false;  // grew meanwhile
  }
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

state loadState(const std::string& path) {
  state s;
  std::string content;
  if (!readSmallFile(path, content)) return s;
  JsonObjectSpec members;
  members.integer("filterlog_offset", &s.FilterLogOffset)
      .integer("suricata_offset", &s.SuricataOffset);
  JsonReader reader;
  // A member of the wrong type leaves its offset at -1 and the other still counts; a
  // malformed file stores nothing. Neither is reported.
  (void)reader.read(content, members);
  return s;
}

void saveState(const std::string& path, state s) {
  std::string text = fmt::format("{{\n  \"filterlog_offset\": {},\n  \"suricata_offset\": {}\n}}",
                                 s.FilterLogOffset, s.SuricataOffset);
  std::string tmp = path + ".tmp";
  // Non-blocking: a FIFO under the temporary name fails the open instead of hanging.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Flushed before the rename, so a power cut leaves the old file or the new one, never
  // an empty one. The descriptor is closed exactly once, whatever close reports.
  bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written) return;
  (void)std::rename(tmp.c_str(), path.c_str());
}

int64_t SharedState::filterLogOffset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_.FilterLogOffset;
}

int64_t SharedState::suricataOffset() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_.SuricataOffset;
}

void SharedState::setFilterLogOffset(int64_t offset, const std::string& statePath) {
  std::lock_guard<std::mutex> lock(mu_);
  st_.FilterLogOffset = offset;
  saveState(statePath, st_);
}

void SharedState::setSuricataOffset(int64_t offset, const std::string& statePath) {
  std::lock_guard<std::mutex> lock(mu_);
  st_.SuricataOffset = offset;
  saveState(statePath, st_);
}

state SharedState::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_;
}

}  // namespace agent
