// StartSearch: where a follower starts, decided from the saved position, the file under the
// name and the related files beside it (related_files.h), with no further look at the disk.
//
// - No saved position: the file under the name from its end, at a line boundary; the name
//   missing, the newest related file so.
// - An offset without identity (an older state file): the file under the name at it.
// - Otherwise the log is the series of its files (the one under the name among them, in its
//   place by name: a link may lag behind the newest day or name one ahead of it), and each
//   file is decided by what the position remembers (position.known with knownEnds: the files
//   done with, and those held beside the saved one, each with where it was read to):
//   - the saved file (by identity; one that cannot be opened counts by its inode; one saved
//     while empty by its inode alone) from the saved offset, wherever it stands and
//     whatever the link names;
//   - a remembered file from where it was read to, when it has grown since (a writer back
//     at yesterday's file, a day held beside the saved one); otherwise it is left out;
//   - any other file from its start: it was not there, or not written to, when the position
//     was saved; one still empty beside the name is neither read nor left out (a later look
//     takes it once written to: held now, it would take one of the few places for open files).
//   The saved file is read first (the position stays in it until it is done), then the
//   others in the order their names give (by time only where names do not say it, and then
//   the file under the name last). Nothing is left out by a file's time or by what
//   the link names: a clock stepped either way changes nothing.
// - An older state file remembers no files: then the file under the name with the saved
//   identity is read alone; otherwise files rotated after the saved one are those ordered
//   after it or modified since it (less the slack), and when it is gone those modified since
//   the position's time (less the slack).
// - An offset past the end of its file reads that file from 0 (it was truncated).
// - The related files not read are left out; their identities are remembered (known), so a
//   later look does not take them for new rotations, and the next save carries them (an
//   empty file, or one that cannot be read, shows nothing to know it by).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/follow/file_identity.h"
#include "common/follow/related_files.h"

namespace agent {

struct StartFile {
  static constexpr int64_t kAtLastLine = -1;  // the end, at a line boundary

  RelatedFile file;
  int64_t offset = 0;
  bool underName = false;  // the file under the configured name
  bool saved = false;      // the file of the saved position
};

struct StartPlan {
  std::vector<StartFile> read;  // in order
  std::vector<std::string> leftOut;
  std::vector<FileIdentity> known;
  bool savedGone = false;  // the saved file is nowhere
};

// `current` is the file under the name, its path the one it resolves to; none when the name
// is missing. `related` holds neither the file under the name nor duplicates.
StartPlan planStart(const FilePosition& saved, const std::optional<RelatedFile>& current,
                    std::vector<RelatedFile> related, int64_t slackSeconds);

// Whether `file` is one of the files `ids` remembers (isKnownAs).
bool isAmong(const std::vector<FileIdentity>& ids, const RelatedFile& file);

}  // namespace agent
