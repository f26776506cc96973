// Whole-file reads, opens of regular files and complete writes on POSIX descriptors: the
// file operations that several components share.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/base/unique_fd.h"

namespace agent {

// The whole content of the regular file at `path`, refused when it holds more than
// `maxBytes` bytes (also when it grows past them while being read), so that a huge file
// under a small file's name costs no memory. The open does not block: a FIFO under the
// name fails instead of waiting for a writer. Errors name the operation, the path and the
// reason: "open <path>: no such file or directory", "read <path>: is a directory",
// "read <path>: not a regular file", "read <path>: file too large".
Result<std::string> readWholeFile(const std::string& path, size_t maxBytes);

// Opens a regular file read-only, as the sources do; non-blocking, so a named pipe cannot
// hold the open up. On failure, the error text ("open /x: no such file or directory",
// "open /x: a directory, not a regular file") and, when given, errno.
UniqueFd openRegular(const std::string& path, struct stat& st, std::string& error,
                     int* openErrno = nullptr);

// Writes every byte of `bytes` to fd, going on after short writes and interruptions.
// False when a write fails; errno then says why.
bool writeAll(int fd, std::string_view bytes);

}  // namespace agent
