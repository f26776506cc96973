// RelatedFiles: the files of a log's series beside its name, listed once for the start-up
// search and for each later look for files rotated in, and the order their names give them.
//
// - The series (seriesPlace): the name itself; newsyslog's rotations "name.N"; the day
//   layout's "stem_YYYYMMDD.ext" and "stem_YYYYMMDD.NNNN.ext" (an oversized day renamed)
//   with the log's own extension. A log is known by the keys of the names it has had
//   (seriesKey, nameKeys): "filter.log" of filter_20261216.log and of
//   /var/log/filter/latest.log, "eve.json" of eve.json. Nothing else
//   beside it is the log: not a backup or an editor's file ("eve.json~", ".bak", ".swp",
//   ".tmp"), not another stem ("eve-tls.json" beside eve.json), not a day file of another
//   extension ("filter_20261215.log.tgz").
// - Compressed files are never read: a rotation or day file with a compression suffix
//   (".gz", ".bz2", ".xz", ".zst", ".Z", ".lz4"), and any rotation or day file whose first
//   bytes are a compression format's magic. They are named in `compressed` instead, for the
//   follower to say once.
// - Listed: a regular file (never followed through a symlink) of the series, once per inode
//   (two directories may hold the same file), with its stat and its first bytes (up to
//   FileIdentity::kFingerprintBytes), which is what an identity's fingerprint is made of:
//   whether a listed file is a remembered one is then decided without reading it again. A
//   file that cannot be opened is listed with its open error and no first bytes.
// - The order of rotation comes from the names where they say it: "name.N" (higher N was
//   rotated earlier, the plain name is the newest) and the day (by day, then
//   "filter_YYYYMMDD.NNNN.log" before the day's plain file, by NNNN among themselves).
//   Files whose names do not all say it the same way are ordered by modification time: the
//   listing's only use of a file's time, and it never leaves a file out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/follow/file_identity.h"

namespace agent {

struct RelatedFile {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  std::string head;   // its first bytes
  std::string error;  // why it could not be opened: no first bytes then

  FileKey key() const { return {device, inode}; }
};

// The key a name gives its series: the name without its day and part ("filter.log" of
// filter_20261216.0001.log), otherwise the name itself ("eve.json", "latest.log").
std::string seriesKey(const std::string& name);

// The keys a configured path gives its series: its name's, and for a link named "latest" or
// "latest.<ext>" (OPNsense's /var/log/filter/latest.log) that of the day files of its
// directory, "<directory name><ext>": "filter.log", so that filter_YYYYMMDD.log is the log
// while the link is missing.
std::vector<std::string> nameKeys(const std::string& path);

enum class SeriesPlace {
  Outside,     // not the log's
  Name,        // a name the log has had
  Rotation,    // name.N
  Day,         // stem_YYYYMMDD[.NNNN].ext
  Compressed,  // a rotation or day file with a compression suffix: never read
};

// Where a file named `name` stands in the series of a log known by these keys. A key
// without a dot (an older state file's "filter", or a name such as "log") takes day files
// with no extension or the extension of another key.
SeriesPlace seriesPlace(std::string_view name, const std::vector<std::string>& keys);

// Whether a file's first bytes are a compression format's magic: gzip, bzip2, xz, zstd or
// compress. A log line never starts so.
bool compressedHead(std::string_view head);

// The files of the series in these directories, each once. A file unchanged (size and
// time) since a `previous` listing keeps the first bytes read then. The paths of compressed
// files of the series go to `compressed` when given. `complete`, when given, is false when a
// directory could not be read: a file missing from such a listing may still be there.
std::vector<RelatedFile> listRelatedFiles(const std::vector<std::string>& dirs,
                                          const std::vector<std::string>& keys,
                                          const std::vector<RelatedFile>& previous = {},
                                          std::vector<std::string>* compressed = nullptr,
                                          bool* complete = nullptr);

// The file open as fd (fstat st) as a listing shows it, under `path`; its first bytes read
// with readPrefix (fewer at a read error).
RelatedFile relatedFileOf(std::string path, int fd, const struct stat& st);

// The one rule for whether a listed file is the file `id` was taken from (isSameFile in
// file_identity.h is the same rule for an open file): the same device and inode, and first
// bytes that hash to the fingerprint. A file that could not be opened shows no bytes and is
// judged by device and inode alone; so is any file against an identity of no bytes (a file
// empty when it was taken), which a new file given the inode since matches too.
bool isSameFile(const FileIdentity& id, const RelatedFile& file);

// The same rule for a file remembered as done with, never by an identity that shows nothing
// (showsNothing: no bytes, or NUL bytes only): a new file given the inode of such a
// remembered file would be taken for it and never read.
bool isKnownAs(const FileIdentity& id, const RelatedFile& file);

// The identity of a listed file, from its first bytes.
FileIdentity identityOf(const RelatedFile& file);

// Sorts files into the order they were rotated in, the earliest first. True when their
// names said it, false when they were ordered by modification time.
bool sortByRotation(std::vector<RelatedFile>& files);

}  // namespace agent
