// StartSearch: where a follower starts, decided from the saved position, the file under the
// name and the related files beside it (related_files.h), with no further look at the disk.
//
// - No saved position: the file under the name from its end, at a line boundary; the name
//   missing, the newest related file so.
// - An offset without identity (an older state file): the file under the name at it.
// - The file under the name has the saved identity: that file at the offset. When the saved
//   file was empty its identity is its inode alone, which a new file may have taken: if the
//   position remembers files (below), the related files not among them are read before it.
// - Otherwise the saved file is looked for beside the name (by identity; a file that cannot
//   be opened counts by its inode). Found, it comes first from the offset; found or not,
//   every related file not remembered with the position (position.known: the files that
//   were already done with, or older than the saved one, when it was saved) comes after it
//   from its start, in the order of rotation, then the file under the name. Nothing is left
//   out by a file's time: a clock stepped either way changes nothing.
//   An older state file remembers no files: then files rotated after the saved one are
//   those ordered after it or modified since it (less the slack), and when it is gone those
//   modified since the position's time (less the slack).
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
};

struct StartPlan {
  std::vector<StartFile> read;  // in order
  std::vector<std::string> leftOut;
  std::vector<FileIdentity> known;
  bool resumed = false;    // read.front() is the saved file, found beside the name
  bool savedGone = false;  // the saved file is nowhere
};

// `current` is the file under the name, its path the one it resolves to; none when the name
// is missing. `related` holds neither the file under the name nor duplicates.
StartPlan planStart(const FilePosition& saved, const std::optional<RelatedFile>& current,
                    std::vector<RelatedFile> related, int64_t slackSeconds);

// Whether `file` is one of `ids`: by identity, or by inode when it could not be read. An
// identity of no bytes (an empty file) shows nothing and matches nothing.
bool isAmong(const std::vector<FileIdentity>& ids, const RelatedFile& file);

}  // namespace agent
