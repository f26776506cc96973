/*
 * Reads and writes through raw POSIX calls, turning failures into values or errno instead of
 * exceptions from the read loop. Both openers follow one order: open without blocking, fstat the
 * descriptor itself, then refuse what is not a regular file, so the check and later reads concern
 * the same file even if the path is replaced meanwhile. The two differ in how they report: one
 * returns an Error, the other fills a text and an optional errno.
 */
#include "common/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "common/base/os_error.h"
#include "common/base/unique_fd.h"

namespace agent {

namespace {

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path, size_t maxBytes) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return {{}, osError("open", path, errno)};
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return {{}, osError("read", path, errno)};
  if (S_ISDIR(st.st_mode)) return {{}, osError("read", path, EISDIR)};
  if (!S_ISREG(st.st_mode)) {
    return {{}, Error::New(fmt::format("read {}: not a regular file", path))};
  }
  // Checked before the reserve below, so the reported size cannot ask for more than maxBytes.
  if (static_cast<uintmax_t>(st.st_size) > maxBytes) return {{}, osError("read", path, EFBIG)};

  std::string content;
  try {
    content.reserve(static_cast<size_t>(st.st_size));
    char chunk[64 * 1024];
    // The reported size only sizes the buffer; the end is a read of 0 bytes, so a file that shrank
    // or grew is still read to its actual end.
    for (;;) {
      ssize_t n = ::read(file.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {{}, osError("read", path, errno)};
      if (n == 0) break;
      // content never exceeds maxBytes, so the subtraction cannot wrap: with a limit of 100 and 90
      // bytes held, a read of 11 is refused and one of 10 kept.
      if (static_cast<size_t>(n) > maxBytes - content.size()) {
        return {{}, osError("read", path, EFBIG)};  // grew while being read
      }
      content.append(chunk, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return {{}, osError("read", path, ENOMEM)};
  } catch (const std::length_error&) {
    return {{}, osError("read", path, EFBIG)};
  }
  return {std::move(content), Error()};
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // no progress and no reason given: do not spin
      return false;
    }
    // After a short write only the rest remains: 4 of 10 bytes written leaves 6 for the next
    // round.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

UniqueFd openRegular(const std::string& path, struct stat& st, std::string& error, int* openErrno) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (openErrno != nullptr) *openErrno = errno;
    error = "open " + path + ": " + errnoText(errno);
    return UniqueFd();
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) {
    if (openErrno != nullptr) *openErrno = errno;
    error = "stat " + path + ": " + errnoText(errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    // No call failed here, so errno means nothing; EINVAL stands for the wrong kind of file.
    if (openErrno != nullptr) *openErrno = EINVAL;
    error = "open " + path + ": " + fileKind(st.st_mode) + ", not a regular file";
    return UniqueFd();
  }
  return file;
}

}  // namespace agent
