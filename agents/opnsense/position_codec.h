// PositionCodec: one source's saved position as the state file holds it, both ways, the same
// for every source. The offset is the member "<source>_offset"; the file it belongs to, when
// known, the object "<source>_file": device, inode, fingerprint, the file's modification
// time, the stems of its names and the files of its series it knows ("known": compact
// identities with where each was read to, and their "known_count", which tells a list
// written empty from a file written before files were remembered).
//
// Every member of FilePosition is written and read here, and only here: both directions
// name them all at once, so a member added to FilePosition without a place in the file does
// not compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/follow/file_identity.h"
#include "common/text/json_reader.h"

namespace agent {

// The "<source>_file" object of a position whose file is known.
std::string positionFileText(const FilePosition& position);

// The members of one "<source>_file" object, read into plain fields and checked as a whole:
// an identity that is incomplete or malformed gives no file, and then nothing but the offset
// counts. Bind members() into the reader, then fill() a position read with it.
class PositionFields {
 public:
  JsonObjectSpec members();
  // Sets everything but the offset, which the reader gives apart.
  void fill(FilePosition& position) const;

 private:
  std::optional<FileIdentity> identity() const;
  std::optional<std::vector<FileIdentity>> knownFiles(std::vector<int64_t>& ends) const;

  int64_t device_ = -1;
  int64_t inode_ = -1;
  int64_t fingerprintBytes_ = -1;
  std::string fingerprint_;
  int64_t modified_ = 0;
  std::vector<std::string> stems_;
  std::vector<std::string> known_;
  int64_t knownCount_ = -1;
};

// A file known beside the saved one, as "device:inode:bytes:fingerprint[:end]" (describe()
// and where it was read to); fileEnd is -1 without one.
std::optional<FileIdentity> parseKnownFile(const std::string& text, int64_t& fileEnd);

}  // namespace agent
