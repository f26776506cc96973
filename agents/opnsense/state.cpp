#include "opnsense/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/base/file_io.h"
#include "common/base/logger.h"
#include "common/base/os_error.h"
#include "common/text/json_reader.h"
#include "opnsense/position_codec.h"
#include "opnsense/state_disk.h"

namespace agent {

namespace {

// The file the agent writes is a few hundred bytes and some 45 to 90 more for each file done
// with: five years of day files for both sources take about 200 KiB. Anything beyond a
// mebibyte is not a state file, and reading it whole would only cost memory before failing
// to parse: it is treated like any other malformed file (no saved positions), and stateText
// never makes one.
constexpr size_t kMaxStateBytes = 1 << 20;

}  // namespace

ResumeState loadState(const std::string& path) {
  return readState(path).state;
}

LoadedState readState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};  // a first start
  Result<std::string> content = readWholeFile(path, kMaxStateBytes);
  if (content.err) return {{}, content.err.message()};
  return parseState(content.value);
}

LoadedState parseState(const std::string& text) {
  LoadedState loaded;
  ResumeState& s = loaded.state;
  // Read with no members first: only a text that is no JSON object fails then.
  if (Error err = JsonReader().read(text, JsonObjectSpec())) {
    loaded.unreadable = err.message();
    return loaded;
  }
  PositionFields filterLogFile, suricataFile;
  JsonObjectSpec filterLogMembers = filterLogFile.members();
  JsonObjectSpec suricataMembers = suricataFile.members();
  JsonObjectSpec members;
  members.integer("filterlog_offset", &s.filterLog.offset)
      .integer("suricata_offset", &s.suricata.offset)
      .object("filterlog_file", &filterLogMembers)
      .object("suricata_file", &suricataMembers);
  JsonReader reader;
  // A member of the wrong type leaves its field unset and the others still count; a
  // malformed file stores nothing. Neither is reported.
  (void)reader.read(text, members);
  filterLogFile.fill(s.filterLog);
  suricataFile.fill(s.suricata);
  return loaded;
}

Result<std::string> keepStateAside(const std::string& path, std::time_t now) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {{}, osError("stat", path, errno)};
  if (S_ISDIR(st.st_mode)) return {{}, Error::New("a directory is not moved")};
  struct tm utc {};
  char stamp[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".unreadable-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = n == 1 ? base : fmt::format("{}-{}", base, n);
    // A hard link never replaces a file; a file system without them gets a rename to a
    // name seen free.
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) {
        int e = errno;
        (void)::unlink(aside.c_str());
        return {{}, osError("remove", path, e)};
      }
      (void)systemStateDisk().syncDirectory(path);
      return {aside, Error()};
    }
    if (errno == EEXIST) continue;
    if (::lstat(aside.c_str(), &st) == 0) continue;
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
      return {{}, osError("rename " + path + " to", aside, errno)};
    }
    (void)systemStateDisk().syncDirectory(path);
    return {aside, Error()};
  }
  return {{}, Error::New("no free name beside it")};
}

StartState openState(const std::string& path) {
  LoadedState loaded = readState(path);
  if (loaded.unreadable.empty()) return {std::move(loaded.state), {}};
  const std::string start =
      "each source starts at the end of its file, as with no state file (what was written "
      "while the agent was stopped is not shipped)";
  // A file saved over a directory fails, and is logged as every failed save is.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    Logger::Printf("state file {} cannot be read: {}; a directory is left as it is, and {}", path,
                   loaded.unreadable, start);
    return {};
  }
  Result<std::string> aside = keepStateAside(path, std::time(nullptr));
  if (!aside.err) {
    Logger::Printf("state file {} cannot be read: {}; kept as {}, and {}", path, loaded.unreadable,
                   aside.value, start);
    return {};
  }
  Logger::Printf(
      "state file {} cannot be read: {}; it cannot be kept aside ({}), so it is not "
      "written over in this run, and {}",
      path, loaded.unreadable, aside.err.message(), start);
  return {{}, "it cannot be read and is not written over: " + loaded.unreadable};
}

namespace {

std::string fullText(const ResumeState& s) {
  std::string text = fmt::format("{{\n  \"filterlog_offset\": {},\n  \"suricata_offset\": {}",
                                 s.filterLog.offset, s.suricata.offset);
  if (s.filterLog.file) text += ",\n  \"filterlog_file\": " + positionFileText(s.filterLog);
  if (s.suricata.file) text += ",\n  \"suricata_file\": " + positionFileText(s.suricata);
  text += "\n}";
  return text;
}

}  // namespace

// A file the next start could not read would lose both positions: past the bound the
// files done with first remembered are left out (the longer list first), and a later start
// reads them again rather than nothing.
std::string stateText(const ResumeState& s) {
  std::string text = fullText(s);
  if (text.size() <= kMaxStateBytes) return text;
  ResumeState kept = s;
  while (text.size() > kMaxStateBytes) {
    size_t a = kept.filterLog.known ? kept.filterLog.known->size() : 0;
    size_t b = kept.suricata.known ? kept.suricata.known->size() : 0;
    if (a == 0 && b == 0) break;
    FilePosition& p = a >= b ? kept.filterLog : kept.suricata;
    // Each identity takes some 40 to 90 bytes: a step of what is over, at 40 each.
    size_t drop = std::min(p.known->size(), (text.size() - kMaxStateBytes) / 40 + 1);
    bool withEnds = p.knownEnds.size() == p.known->size();
    p.known->erase(p.known->begin(), p.known->begin() + static_cast<std::ptrdiff_t>(drop));
    if (withEnds) {
      p.knownEnds.erase(p.knownEnds.begin(),
                        p.knownEnds.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    text = fullText(kept);
  }
  return text;
}

Error saveState(const std::string& path, const ResumeState& s, StateDisk& disk) {
  return saveStateText(path, stateText(s), disk);
}

Error saveStateText(const std::string& path, const std::string& text, StateDisk& disk) {
  const std::string tmp = path + ".tmp";
  // Whatever lies under the temporary name (a stale file, or a symlink planted there) is
  // removed, and the file is made anew: the agent runs as root and must never write
  // through a link into another file.
  if (Error err = disk.remove(tmp)) return err;
  Result<std::unique_ptr<StateDisk::File>> file = disk.create(tmp);
  if (file.err) return file.err;
  // Flushed before the rename, so a power cut leaves the old file or the new one, never
  // an empty one.
  Error err = file.value->write(text);
  if (!err) err = file.value->sync();
  Error closed = file.value->close();
  if (!err) err = closed;
  if (err) return err;
  if (Error renamed = disk.rename(tmp, path)) return renamed;
  // Until the directory is flushed a power cut may bring the old file back: not saved yet.
  return disk.syncDirectory(path);
}

namespace {

// The saved identity still names the file `wanted` does: the same file, its first bytes
// learnt further since. One that knew none is matched by its inode alone at a start, which
// reads the files it does not know first: replaced at once.
bool onlyLearntMore(const std::optional<FileIdentity>& onDisk,
                    const std::optional<FileIdentity>& wanted) {
  if (onDisk == wanted) return true;
  if (!onDisk || !wanted || onDisk->key() != wanted->key() || onDisk->fingerprintBytes == 0 ||
      onDisk->fingerprintBytes > wanted->fingerprintBytes) {
    return false;
  }
  return true;
}

bool onlyOffsetMoved(const FilePosition& onDisk, FilePosition wanted) {
  if (!onlyLearntMore(onDisk.file, wanted.file)) return false;
  wanted.offset = onDisk.offset;
  wanted.file = onDisk.file;
  return wanted == onDisk;
}

}  // namespace

StateChange stateChange(const ResumeState& onDisk, const ResumeState& wanted) {
  if (onDisk == wanted) return StateChange::None;
  return onlyOffsetMoved(onDisk.filterLog, wanted.filterLog) &&
                 onlyOffsetMoved(onDisk.suricata, wanted.suricata)
             ? StateChange::Offsets
             : StateChange::More;
}

FilePosition SharedState::filterLogPosition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.filterLog;
}

FilePosition SharedState::suricataPosition() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_.suricata;
}

void SharedState::setFilterLogPosition(const FilePosition& position, const std::string& statePath,
                                       bool atOnce) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.filterLog = position;
  saveLocked(statePath, atOnce);
}

void SharedState::setSuricataPosition(const FilePosition& position, const std::string& statePath,
                                      bool atOnce) {
  std::lock_guard<std::mutex> lock(mu_);
  state_.suricata = position;
  saveLocked(statePath, atOnce);
}

void SharedState::flush(const std::string& statePath) {
  std::lock_guard<std::mutex> lock(mu_);
  saveLocked(statePath, true);
}

void SharedState::saveLocked(const std::string& statePath, bool atOnce) {
  if (!noSave_.empty()) return;  // said at the start, and shown in the status
  const SavePacing::Clock::time_point now = now_();
  if (!pacing_.due(stateChange(onDisk_, state_), atOnce, now)) return;
  // Remembered only once written, so a failed save is tried again at the next one.
  if (Error err = saveState(statePath, state_, disk_)) {
    pacing_.failed();
    if (written_.error.empty()) {
      Logger::Printf(
          "state file {} cannot be saved: {} (the agent goes on and tries again at each "
          "update; a restart before it works resumes from the position saved last)",
          statePath, err.message());
    }
    written_.error = err.message();
    return;
  }
  if (!written_.error.empty()) Logger::Printf("state file {} is saved again", statePath);
  written_ = {state_.filterLog.offset, state_.suricata.offset, {}};
  onDisk_ = state_;
  pacing_.wrote(now);
}

SharedState::Written SharedState::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

ResumeState SharedState::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

}  // namespace agent
