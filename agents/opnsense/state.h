// The resume state: for each source, the file it follows and the offset in it up to which
// every line's event was accepted by the server, so that a restart goes on where the last
// run stopped. A negative offset means no position: -1 when there never was one, and a
// negative offset loaded is written back as it was until its source saves one.
//
// The file keeps the two offsets as their first members, so a reader that knows only
// those still finds them; the identity of the file each offset belongs to follows, when
// known, as "filterlog_file" and "suricata_file" (position_codec.h writes and reads each). A
// file without them (written before identities were kept) loads with no identity, and its
// offsets apply to the files under the configured names; one without "known" loads with no
// files known.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/follow/file_identity.h"
#include "opnsense/save_pacing.h"
#include "opnsense/state_disk.h"

namespace agent {

// The position of each source, as the next start resumes from it.
struct ResumeState {
  FilePosition filterLog;
  FilePosition suricata;

  bool operator==(const ResumeState&) const = default;
};

// Never fails, never logs: what the file does not give as an integer stays -1, and an
// identity that is incomplete or malformed is left out. Only a regular file of at most a
// mebibyte is read; anything else counts as malformed.
ResumeState loadState(const std::string& path);

// What the file at path gives, and why it cannot be used: empty when it can, or when there
// is no file (a first start). It cannot when it cannot be read, is no JSON object (a
// trailing comma, a file cut short) or is no regular file; a member of the wrong type
// only leaves its field unset, as loadState says. Never logs.
struct LoadedState {
  ResumeState state;
  std::string unreadable;
};
LoadedState readState(const std::string& path);
// The same for a file's text.
LoadedState parseState(const std::string& text);

// Moves a state file that cannot be read out of the way, under a name no file has:
// <path>.unreadable-YYYYMMDDTHHMMSSZ (UTC, `now`), then -2, -3, ... when that is taken.
// The new name, or why it could not be moved; a directory is never moved.
Result<std::string> keepStateAside(const std::string& path, std::time_t now);

// The state the agent starts from. A file that cannot be read is logged with the reason and
// kept aside, and the agent starts with no saved position (each source at the end of its
// file): "state file <path> cannot be read: <reason>; kept as <aside>, ...". A directory
// is left as it is (a save then fails, logged as any failed save). A file that cannot be
// moved is never written over: `noSave` then says why, for SharedState.
struct StartState {
  ResumeState state;
  std::string noSave;
};
StartState openState(const std::string& path);

// The file's text: the two offsets, then the identities that are known. Never more than the
// mebibyte loadState reads: past it (some 12,000 files done with at the longest identities,
// 18,000 at ten-digit device and inode numbers) the files done with that were remembered
// first are left out, and a start reads them again from their start.
std::string stateText(const ResumeState& s);

// Writes the text to path + ".tmp" (a stale one is removed first; created exclusively,
// never through a symlink, mode 0600), flushes it to stable storage, renames it over path
// and flushes the directory, so a power cut leaves the old file or the new one; the save has
// worked only once all of that has. On failure, the call that failed with the system's
// reason: "open <path>.tmp: permission denied", "rename <path>.tmp to <path>: is a
// directory". It never logs. `disk` makes the calls (state_disk.h).
Error saveState(const std::string& path, const ResumeState& s, StateDisk& disk = systemStateDisk());
// The same for a text made by stateText.
Error saveStateText(const std::string& path, const std::string& text,
                    StateDisk& disk = systemStateDisk());

// How a record differs from the one on disk (save_pacing.h): Offsets when nothing but the
// offsets moved and each file's identity is the one on disk or the same file's with more
// of its first bytes (the one on disk still matches it), unless that one knew none.
StateChange stateChange(const ResumeState& onDisk, const ResumeState& wanted);

// When SharedState writes: the pace for offsets, and the clock it goes by (tests step it).
struct SavePace {
  SavePacing::Clock::duration interval = SavePacing::kOffsetInterval;
  std::function<SavePacing::Clock::time_point()> now = [] { return SavePacing::Clock::now(); };
};

// The one record both sources share; one lock serialises every read, update and save.
// An update writes the whole record for both, paced as save_pacing.h says: nothing while
// it is what is on disk, at most once an interval while only offsets move, at once when a
// file is taken or done with, when asked (the stop) and after a failed save. A save that
// fails is tried again at the next update; the first failure is logged once with its
// reason, and once more when a save works again:
//   state file <path> cannot be saved: <error> (...)
//   state file <path> is saved again
// A position that is not on disk would be lost to the next start, so it is never silent.
//
// Given `noSave` (a state file that could not be read is still under the name and must not
// be written over), it never saves, and the status shows that reason as the save's failure.
class SharedState {
 public:
  explicit SharedState(ResumeState initial, std::string noSave = {}, SavePace pace = {},
                       StateDisk& disk = systemStateDisk())
      : state_(std::move(initial)),
        onDisk_(state_),
        written_{state_.filterLog.offset, state_.suricata.offset, noSave},
        noSave_(std::move(noSave)),
        now_(std::move(pace.now)),
        pacing_(now_(), pace.interval),
        disk_(disk) {}

  FilePosition filterLogPosition() const;
  FilePosition suricataPosition() const;
  // Sets one source's position and saves the whole record when it is due (atOnce: now, if
  // it differs from what is on disk), under the lock.
  void setFilterLogPosition(const FilePosition& position, const std::string& statePath,
                            bool atOnce = false);
  void setSuricataPosition(const FilePosition& position, const std::string& statePath,
                           bool atOnce = false);
  // Saves what is not on disk yet, whatever the pace: at the stop.
  void flush(const std::string& statePath);
  ResumeState snapshot() const;

  // What is on disk, for the status: the offsets of the text written last (at start,
  // those of the file loaded), and the reason the latest save failed, empty when it worked.
  struct Written {
    int64_t filterLogOffset = -1;
    int64_t suricataOffset = -1;
    std::string error;
  };
  Written written() const;

 private:
  void saveLocked(const std::string& statePath, bool atOnce);

  mutable std::mutex mu_;
  ResumeState state_;
  ResumeState onDisk_;  // written last, or loaded at the start
  Written written_;
  const std::string noSave_;
  const std::function<SavePacing::Clock::time_point()> now_;
  SavePacing pacing_;
  StateDisk& disk_;
};

}  // namespace agent
