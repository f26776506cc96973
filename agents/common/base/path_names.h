// The directory and the last component of a path, as text: "/var/log/x.log" gives
// "/var/log" and "x.log"; a bare name lies in "."; a file at the root in "/".
#pragma once

#include <string>

namespace agent {

inline std::string dirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

inline std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace agent
