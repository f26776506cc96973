// StateDisk: the calls a save of the state file makes, behind one seam, so that a test can
// make any of them fail or cut the power between them and see what a start then finds
// (tests/unit/opnsense/state_faults_test.cpp). The agent uses the system's: systemStateDisk().
//
// Each call gives the system's reason as the save reports it: "write <path>: no space left
// on device", "fsync <directory>: input/output error".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent {

class StateDisk {
 public:
  // A file being written; closed once, by close() or when destroyed.
  class File {
   public:
    virtual ~File() = default;
    virtual Error write(std::string_view text) = 0;
    // Flushes what was written to stable storage.
    virtual Error sync() = 0;
    virtual Error close() = 0;
  };

  virtual ~StateDisk() = default;
  // Removes path; a path with nothing under it is no error.
  virtual Error remove(const std::string& path) = 0;
  // Makes a new file at path, exclusively and never through a symlink, mode 0600.
  virtual Result<std::unique_ptr<File>> create(const std::string& path) = 0;
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  // Flushes the directory holding path, so that a rename into it survives a power cut.
  virtual Error syncDirectory(const std::string& path) = 0;
};

// The system's calls. Holds nothing: one for the whole process.
StateDisk& systemStateDisk();

}  // namespace agent
