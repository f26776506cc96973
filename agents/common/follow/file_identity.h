// FileIdentity: which file an offset belongs to, across renames, re-pointed symlinks,
// truncations and restarts.
//
// A file is its device and inode plus a fingerprint of its first bytes: the byte count
// hashed (at most kFingerprintBytes) and their 64-bit FNV-1a hash.
//
// - Device and inode alone say "same file" while the agent holds the file open (an inode
//   cannot be reused while a descriptor pins it), so the once-a-second check by name
//   compares only those. Across a restart nothing pins it: a deleted log's inode is
//   often handed straight to the next file created in the same directory. The fingerprint
//   tells those apart, since every log line starts with its own time stamp.
// - A kilobyte covers the first line or lines of either log, with their time stamps, and
//   is read with one pread. Fewer bytes would do for unique time stamps; more would only
//   cost reads.
// - A file shorter than a kilobyte is fingerprinted over what it has, and the byte count
//   is kept: a later look hashes only that many bytes, so a file that grew is still the
//   same file, and a file now shorter than the count cannot be shown to be it (a
//   truncated or different file: reading it from its start is right either way).
// - FNV-1a is fixed by definition, so an identity saved by one build matches in another.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace agent {

// Which file a path leads to at one moment: its device and inode, compared in one call.
// Alone it says "same file" only while a descriptor pins the inode (see below).
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;

  static FileKey of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  auto operator<=>(const FileKey&) const = default;
};

struct FileIdentity {
  static constexpr size_t kFingerprintBytes = 1024;

  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t fingerprintBytes = 0;
  uint64_t fingerprint = 0;

  // Device and inode only: the same file as long as both are held open.
  FileKey key() const { return {device, inode}; }

  bool operator==(const FileIdentity&) const = default;
};

// A position saved for a source: the offset and, when known, the file it belongs to.
struct FilePosition {
  int64_t offset = -1;  // negative: no position
  std::optional<FileIdentity> file;
  // The file's modification time (seconds) when the agent first held it: should the file
  // be gone at the next start, files rotated after it are those modified since.
  int64_t modified = 0;
  // The series keys of the names the log has had ("filter.log" of filter_20261216.log,
  // "latest.log"; an older state file's plain stems such as "filter"): a file rotated after
  // the saved one is of their series (related_files.h).
  std::vector<std::string> stems = {};
  // The related files beside the name that were done with (read to their end, or older than
  // the file first read) when the position was saved: at the next start every other one
  // counts as rotated after it. None: an older state file, which did not keep them.
  std::optional<std::vector<FileIdentity>> known = {};
  // Where each of them was read to when it was done with, in the same order (none in an
  // older state file): a writer that added to one while the agent was stopped is read on
  // from there.
  std::vector<int64_t> knownEnds = {};

  bool operator==(const FilePosition&) const = default;
};

// The identity of the open file fd, whose fstat is st. A read failure fingerprints what
// could be read.
FileIdentity identifyFile(int fd, const struct stat& st);

// Whether the open file fd (fstat st) is the file `saved` was taken from: the same device
// and inode, and its first saved.fingerprintBytes bytes hash to the saved fingerprint. The
// one "same file" rule; related_files.h applies it to a listed file.
bool isSameFile(const FileIdentity& saved, int fd, const struct stat& st);

// Reads up to `want` bytes from the start of fd without moving its offset; the count read.
size_t readPrefix(int fd, char* buf, size_t want);

// Extends id's fingerprint over bytes the file has gained since, while it covers fewer
// than kFingerprintBytes. Cheap when it covers them all: nothing is read.
void extendFingerprint(FileIdentity& id, int fd, int64_t size);

// FNV-1a, 64 bits.
uint64_t fnv1a64(const void* data, size_t size);

// Whether an identity shows nothing to tell its file from another on the same inode: no
// bytes (a file empty when taken), or NUL bytes only (a file whose first kilobyte a power
// cut left as zeros: any other such file given the inode has the same fingerprint). Such a
// file is never taken for one remembered as done with.
bool showsNothing(const FileIdentity& id);

// "2049:131074:1024:9f3a0c1d2e3f4a5b", for log lines.
std::string describe(const FileIdentity& id);

}  // namespace agent
