// The tool's files: a work directory for one invocation (removed at the end unless kept)
// and whole-file writes and reads. A failed write exits the tool: a benchmark has no use
// for half a file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::bench {

class WorkDir {
 public:
  // A fresh directory under $TMPDIR (or /tmp); exits when none can be made.
  explicit WorkDir(bool keep);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_;
};

// Writes through a large buffer, which the caller appends to and flushes now and then;
// the file is synced on destruction.
class FileWriter {
 public:
  FileWriter(const std::string& path, mode_t mode);
  // Synced: the gigabytes of input written just before the runs are otherwise written back
  // during the first of them, which then cost more than the rest.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  std::string& buffer() { return buf_; }
  void maybeFlush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush();

 private:
  static constexpr size_t kFlushAt = size_t{1} << 20;
  [[noreturn]] void fail();
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

void writeFile(const std::string& path, std::string_view content);
// The whole file; "" when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace agent::bench
