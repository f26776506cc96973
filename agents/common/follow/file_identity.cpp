/*
 * Takes, compares and extends the fingerprints that tell apart files sharing a device and inode.
 * File bytes are read through readPrefix, whose pread leaves the descriptor's offset alone, so a
 * line reader on the same descriptor is not disturbed. identifyFile hashes what the file holds
 * now, extendFingerprint widens that hash as the file grows, and isSameFile later rehashes exactly
 * the saved byte count.
 */
#include "common/follow/file_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

namespace agent {

size_t readPrefix(int fd, char* buf, size_t want) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop: callers see only a short count.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

uint64_t fnv1a64(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

bool showsNothing(const FileIdentity& id) {
  if (id.fingerprintBytes == 0) return true;
  // A larger count would make the hash below read past kZeros.
  if (id.fingerprintBytes > FileIdentity::kFingerprintBytes) return false;
  static constexpr char kZeros[FileIdentity::kFingerprintBytes] = {};
  return id.fingerprint == fnv1a64(kZeros, id.fingerprintBytes);
}

FileIdentity identifyFile(int fd, const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<uint64_t>(st.st_dev);
  id.inode = static_cast<uint64_t>(st.st_ino);
  char buf[FileIdentity::kFingerprintBytes];
  // A size of 300 asks for 300 bytes, 5000 for 1024.
  size_t want =
      static_cast<size_t>(std::clamp<int64_t>(st.st_size, 0, static_cast<int64_t>(sizeof buf)));
  size_t got = readPrefix(fd, buf, want);
  // The count read, not `want`, so that count and hash agree after a short read.
  id.fingerprintBytes = static_cast<uint32_t>(got);
  id.fingerprint = fnv1a64(buf, got);
  return id;
}

bool isSameFile(const FileIdentity& saved, int fd, const struct stat& st) {
  if (saved.key() != FileKey::of(st)) return false;
  // Keeps readPrefix within buf.
  if (saved.fingerprintBytes > FileIdentity::kFingerprintBytes) return false;
  if (st.st_size < static_cast<off_t>(saved.fingerprintBytes)) return false;
  char buf[FileIdentity::kFingerprintBytes];
  size_t got = readPrefix(fd, buf, saved.fingerprintBytes);
  return got == saved.fingerprintBytes && fnv1a64(buf, got) == saved.fingerprint;
}

void extendFingerprint(FileIdentity& id, int fd, int64_t size) {
  if (id.fingerprintBytes >= FileIdentity::kFingerprintBytes) return;
  if (size <= static_cast<int64_t>(id.fingerprintBytes)) return;
  char buf[FileIdentity::kFingerprintBytes];
  // With 300 bytes covered and a size of 5000, 1024 are read; the first 300 must still match.
  size_t want = static_cast<size_t>(std::min<int64_t>(size, sizeof buf));
  size_t got = readPrefix(fd, buf, want);
  // Only a prefix that agrees with the bytes hashed before extends it: a file rewritten
  // under the descriptor is the truncation check's business, not this one's.
  if (got <= id.fingerprintBytes || fnv1a64(buf, id.fingerprintBytes) != id.fingerprint) return;
  id.fingerprintBytes = static_cast<uint32_t>(got);
  id.fingerprint = fnv1a64(buf, got);
}

std::string describe(const FileIdentity& id) {
  return fmt::format("{}:{}:{}:{:016x}", id.device, id.inode, id.fingerprintBytes, id.fingerprint);
}

}  // namespace agent
