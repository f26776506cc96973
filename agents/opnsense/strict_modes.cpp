#include "opnsense/strict_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/path_names.h"

namespace agent {

namespace {

// Where the link at path finally points; empty when it is no link or cannot be resolved.
std::string linkTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : "";
}

Error checkOne(std::string_view what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return Error::New(
        fmt::format("{} {}: owned by uid {}, not by root or the agent's user (chown "
                    "root {})",
                    what, path, st.st_uid, path));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error::New(
        fmt::format("{} {}: writable by group or others (chmod go-w {})", what, path, path));
  }
  return {};
}

// The file, the directory it lies in and, for a link, the directory it points into.
Error checkFileAndDirectory(std::string_view what, const std::string& path) {
  if (Error err = checkOne(what, path)) return err;
  const std::string whatDir = std::string(what) + " directory";
  const std::string dir = dirName(path);
  if (Error err = checkOne(whatDir, dir)) return err;
  if (std::string target = linkTarget(path); !target.empty()) {
    if (std::string targetDir = dirName(target); targetDir != dir) {
      if (Error err = checkOne(whatDir, targetDir)) return err;
    }
  }
  return {};
}

}  // namespace

Error checkStrictModes(const std::string& configPath, const std::string& caCertPath) {
  if (Error err = checkFileAndDirectory("config", configPath)) return err;
  if (!caCertPath.empty()) return checkFileAndDirectory("ca_cert_path", caCertPath);
  return {};
}

std::optional<std::string> readableConfigWarning(const std::string& configPath) {
  struct stat st {};
  if (::stat(configPath.c_str(), &st) != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) == 0) {
    return std::nullopt;
  }
  return fmt::format("warning: {} is readable by other users and holds the api key (chmod 600 {})",
                     configPath, configPath);
}

}  // namespace agent
