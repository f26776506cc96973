// RelatedFiles: the files beside a log's name that may be its rotations, listed once for
// the start-up search and for each later look for files rotated in, and the order their
// names give them.
//
// - Related: a regular file (never followed through a symlink) whose name is a stem the log
//   has had, then a separator or a digit ("eve.json.1" of "eve", "filter_20261216.log" of
//   "filter"); never a compressed archive, which cannot be read as it is.
// - Each file is listed once per inode (two directories may hold the same file), with its
//   stat and its first bytes (up to FileIdentity::kFingerprintBytes), which is what an
//   identity's fingerprint is made of: whether a listed file is a remembered one is then
//   decided without reading it again. A file that cannot be opened is listed with its open
//   error and no first bytes.
// - The order of rotation comes from the names where they say it: "name.N" (higher N was
//   rotated earlier, the plain name is the newest) and a day "YYYYMMDD" in the name (by
//   day; "filter_YYYYMMDD.NNNN.log", an oversized day renamed, before the day's plain file,
//   by NNNN among themselves). Files whose names do not all say it are ordered by
//   modification time: the listing's only use of a file's time, and it never leaves a file
//   out.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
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
};

// "filter" of filter_20261216.log or filter.log, "eve" of eve.json.
std::string stemOf(const std::string& name);

// Whether a file named `name` may be a rotation of a log whose names had this stem.
bool looksRotated(const std::string& name, const std::string& stem);

// The related files in these directories, each once. A file unchanged (size and time)
// since a `previous` listing keeps the first bytes read then.
std::vector<RelatedFile> listRelatedFiles(const std::vector<std::string>& dirs,
                                          const std::vector<std::string>& stems,
                                          const std::vector<RelatedFile>& previous = {});

// The file open as fd (fstat st) as a listing shows it, under `path`; its first bytes read
// with readPrefix (fewer at a read error).
RelatedFile relatedFileOf(std::string path, int fd, const struct stat& st);

// Whether the listed file is the file `id` was taken from: its device and inode, and first
// bytes that hash to the fingerprint.
bool isListedFile(const FileIdentity& id, const RelatedFile& file);

// The identity of a listed file, from its first bytes.
FileIdentity identityOf(const RelatedFile& file);

// Sorts files into the order they were rotated in, the earliest first. True when their
// names said it, false when they were ordered by modification time.
bool sortByRotation(std::vector<RelatedFile>& files);

}  // namespace agent
