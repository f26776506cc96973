/*
 * Turns the steps of a file save into POSIX calls, each failure becoming an Error built from errno
 * and the path involved. A save removes the temporary name, creates it, then writes, syncs and
 * closes the file it got, renames it and syncs the directory. The disk object holds no state,
 * while each file owns its descriptor.
 */
#include "opnsense/state_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/base/file_io.h"
#include "common/base/os_error.h"
#include "common/base/path_names.h"
#include "common/base/unique_fd.h"

namespace agent {

namespace {

class SystemFile : public StateDisk::File {
 public:
  SystemFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Error write(std::string_view text) override {
    return writeAll(fd_.get(), text) ? Error() : osError("write", path_, errno);
  }
  Error sync() override {
    return ::fsync(fd_.get()) == 0 ? Error() : osError("fsync", path_, errno);
  }
  // The descriptor is closed exactly once, whatever close reports.
  Error close() override {
    // A second close finds no descriptor and reports success.
    if (!fd_.valid()) return {};
    // Released before the call, so the destructor cannot close a number that another thread may
    // have been given since.
    int fd = fd_.release();
    return ::close(fd) == 0 ? Error() : osError("close", path_, errno);
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class SystemDisk : public StateDisk {
 public:
  Error remove(const std::string& path) override {
    return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Error()
                                                          : osError("remove", path, errno);
  }
  Result<std::unique_ptr<File>> create(const std::string& path) override {
    // O_EXCL makes an existing name fail with EEXIST, so remove() has to come first.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return {nullptr, osError("open", path, errno)};
    return {std::make_unique<SystemFile>(std::move(fd), path), Error()};
  }
  Error rename(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0
               ? Error()
               : osError("rename " + from + " to", to, errno);
  }
  Error syncDirectory(const std::string& path) override {
    // The path is that of the renamed file; its name lives in the parent directory, so that is
    // what gets opened and synced.
    const std::string dir = dirName(path);
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d.valid()) return osError("open", dir, errno);
    return ::fsync(d.get()) == 0 ? Error() : osError("fsync", dir, errno);
  }
};

}  // namespace

StateDisk& systemStateDisk() {
  static SystemDisk disk;
  return disk;
}

}  // namespace agent
