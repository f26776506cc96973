/*
 * Makes a scratch directory, and writes and reads whole files. FileWriter gathers text in buf_ and
 * flush() pushes it to the descriptor; the destructor flushes the rest, so a writer must be
 * destroyed before its file is read back. A failed open or write ends the process through fail().
 */
#include "throughput/files.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

namespace agent::bench {

WorkDir::WorkDir(bool keep) : keep_(keep) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/e2e-throughput.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    fmt::print(stderr, "e2e_throughput: mkdtemp {}: {}\n", pattern, strerror(errno));
    std::exit(1);
  }
  path_ = pattern;
}

WorkDir::~WorkDir() {
  std::error_code ec;
  if (!keep_) std::filesystem::remove_all(path_, ec);
}

FileWriter::FileWriter(const std::string& path, mode_t mode) : path_(path) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd_ < 0) fail();
  // The room above the flush mark lets an append overshoot it by up to 64 KiB without
  // reallocating.
  buf_.reserve(kFlushAt + 64 * 1024);
}

FileWriter::~FileWriter() {
  flush();
  ::fsync(fd_);
  ::close(fd_);
}

void FileWriter::flush() {
  const char* p = buf_.data();
  size_t left = buf_.size();
  // write() may take only part of the data, so p and left advance by n until nothing remains.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail();
    p += n;
    left -= static_cast<size_t>(n);
  }
  buf_.clear();
}

void FileWriter::fail() {
  fmt::print(stderr, "e2e_throughput: writing {}: {}\n", path_, strerror(errno));
  std::exit(1);
}

void writeFile(const std::string& path, std::string_view content) {
  FileWriter w(path, 0600);
  w.buffer().append(content);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace agent::bench
