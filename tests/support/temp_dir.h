// A directory of its own for one test, removed with everything in it afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace agent::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes (replaces) a file with the given bytes; appends when `append`.
void writeFile(const std::string& path, const std::string& bytes, bool append = false);
std::string readFile(const std::string& path);

}  // namespace agent::testing
