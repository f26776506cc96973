// FileIdentity on a table of changes to a file after its identity was taken: which leave it
// the same file (growth, a rename, bytes past the fingerprint) and which do not (its first
// bytes rewritten, a truncation below them, a copy). And the fingerprint extended as a short
// file grows, and FNV-1a's fixed values, since identities saved by one build are read by
// the next.

#include "common/follow/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::writeFile;

// The identity of the file at `path` as the follower takes it, through a descriptor.
FileIdentity identityOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  FileIdentity id = identifyFile(fd, st);
  ::close(fd);
  return id;
}

bool isSame(const FileIdentity& saved, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  bool same = isSameFile(saved, fd, st);
  ::close(fd);
  return same;
}

// Overwrites bytes at `at` without changing the file's inode or size past them.
void overwrite(const std::string& path, off_t at, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string lines(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i)
    s += "2026-12-16T22:00:0" + std::to_string(i % 10) + " x\n";
  s.resize(bytes);
  return s;
}

TEST(FileIdentity, ChangesAfterTheIdentityWasTaken) {
  constexpr size_t kFull = FileIdentity::kFingerprintBytes;
  struct Case {
    const char* name;
    size_t initialBytes;
    // Changes the file at `path`; returns the path it is now under.
    std::function<std::string(const std::string& path, const TempDir& dir)> change;
    bool same;
  };
  auto grow = [](const std::string& path, const TempDir&) {
    writeFile(path, lines(3000), true);
    return path;
  };
  const Case cases[] = {
      {"untouched", 100, [](const std::string& p, const TempDir&) { return p; }, true},
      {"a short file that grew", 100, grow, true},
      {"an empty file that grew", 0, grow, true},
      {"a full fingerprint's file that grew", 5000, grow, true},
      {"renamed", 5000,
       [](const std::string& p, const TempDir& d) {
         std::filesystem::rename(p, d.file("log.0"));
         return d.file("log.0");
       },
       true},
      {"a byte past the fingerprint changed", 5000,
       [&](const std::string& p, const TempDir&) {
         overwrite(p, kFull, "#");
         return p;
       },
       true},
      {"the fingerprint's last byte changed", 5000,
       [&](const std::string& p, const TempDir&) {
         overwrite(p, kFull - 1, "#");
         return p;
       },
       false},
      {"a short file's first byte changed", 100,
       [](const std::string& p, const TempDir&) {
         overwrite(p, 0, "#");
         return p;
       },
       false},
      {"truncated below the bytes hashed", 5000,
       [](const std::string& p, const TempDir&) {
         EXPECT_EQ(::truncate(p.c_str(), 500), 0);
         return p;
       },
       false},
      {"truncated and written again with other lines", 5000,
       [](const std::string& p, const TempDir&) {
         writeFile(p, "2027-01-01T00:00:00 y\n" + lines(5000));
         return p;
       },
       false},
      {"a copy under the name, the same bytes", 5000,
       [](const std::string& p, const TempDir& d) {
         std::filesystem::copy_file(p, d.file("copy"));
         std::filesystem::rename(d.file("copy"), p);
         return p;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, lines(c.initialBytes));
    const FileIdentity saved = identityOf(path);
    EXPECT_EQ(saved.fingerprintBytes, std::min(c.initialBytes, kFull));
    EXPECT_EQ(isSame(saved, c.change(path, dir)), c.same);
  }
}

// A short file's fingerprint grows with it up to the full count, as if taken now; a file
// rewritten under the descriptor leaves it as it was.
TEST(FileIdentity, ExtendingAShortFilesFingerprint) {
  struct Case {
    const char* name;
    size_t initialBytes;
    std::string appended;
    bool rewriteFirstByte;
    uint32_t wantBytes;
  };
  const Case cases[] = {
      {"grown within the fingerprint", 100, lines(200), false, 300},
      {"grown past it", 100, lines(3000), false, FileIdentity::kFingerprintBytes},
      {"from empty", 0, lines(50), false, 50},
      {"already full", 2000, lines(100), false, FileIdentity::kFingerprintBytes},
      {"rewritten, then grown", 100, lines(200), true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("log");
    writeFile(path, lines(c.initialBytes));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    FileIdentity id = identifyFile(fd, st);
    const FileIdentity before = id;
    if (c.rewriteFirstByte) overwrite(path, 0, "#");
    writeFile(path, c.appended, true);
    ASSERT_EQ(::fstat(fd, &st), 0);
    extendFingerprint(id, fd, st.st_size);
    EXPECT_EQ(id.fingerprintBytes, c.wantBytes);
    if (c.rewriteFirstByte) {
      EXPECT_EQ(id, before);
    } else {
      EXPECT_EQ(id, identifyFile(fd, st));
      EXPECT_TRUE(isSameFile(id, fd, st));
    }
    ::close(fd);
  }
}

// Saved identities outlive the build that wrote them: the hash must stay FNV-1a's.
TEST(FileIdentity, FingerprintHashIsFnv1a64) {
  struct Case {
    std::string bytes;
    uint64_t hash;
  };
  const Case cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) EXPECT_EQ(fnv1a64(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
}

}  // namespace
}  // namespace agent
