#include "opnsense/strict_modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/base/path_names.h"

namespace agent {

namespace {

// As the kernel gives up on a path (ELOOP): a loop of links is no path.
constexpr int kMaxLinkHops = 40;

// A place on the walk: the name looked at, and the name the operator is shown (relative
// names stay relative to the working directory, as they were given).
struct Place {
  std::string actual;
  std::string shown;
};

Place child(const Place& dir, std::string_view name) {
  // Appended into one string: GCC 12 at -O2 and above takes "/" + std::string(n) for an
  // overlapping copy (a false -Wrestrict).
  auto join = [](const std::string& base, std::string_view n) {
    std::string joined;
    joined.reserve(base.size() + 1 + n.size());
    if (base != "/") joined += base;
    joined += '/';
    joined += n;
    return joined;
  };
  return {join(dir.actual, name), dir.shown == "." ? std::string(name) : join(dir.shown, name)};
}

void appendComponents(std::deque<std::string>& into, std::string_view path, bool front) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) {
      std::string_view part = path.substr(start, slash - start);
      if (part != ".") parts.emplace_back(part);
    }
    start = slash + 1;
  }
  if (front) {
    into.insert(into.begin(), parts.begin(), parts.end());
  } else {
    into.insert(into.end(), parts.begin(), parts.end());
  }
}

Error ownedByOther(std::string_view what, const std::string& shown, const struct stat& st) {
  return Error::New(
      fmt::format("{} {}: owned by uid {}, not by root or the agent's user (chown root {})", what,
                  shown, st.st_uid, shown));
}

Error writable(std::string_view what, const std::string& shown) {
  return Error::New(
      fmt::format("{} {}: writable by group or others (chmod go-w {})", what, shown, shown));
}

bool trustedOwner(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// A directory passed through on the way: others may write into it only when it is sticky
// (as /tmp is), for then they cannot rename or remove what the agent's user owns there,
// and the next component is held to that. The directory holding the file itself (`last`)
// must not be writable by group or others at all.
Error checkDirectory(std::string_view what, const Place& dir, const struct stat& st, bool last) {
  if (!trustedOwner(st)) return ownedByOther(what, dir.shown, st);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
    return writable(what, dir.shown);
  }
  return {};
}

// Walks path from the root (a relative one from the working directory's root), every
// directory and every link on the way, and the file or directory it ends at. With
// `holderOfMissing`, a path whose last name is not there yet has the directory that is to
// hold it checked as the holder of the file.
Error walk(std::string_view what, const std::string& path, bool holderOfMissing = false) {
  const std::string whatDir = std::string(what) + " directory";
  const std::string whatLink = std::string(what) + " link";
  std::deque<std::string> rest;
  appendComponents(rest, path, false);
  Place here{"/", "/"};
  if (path.empty() || path[0] != '/') {
    // The working directory's own ancestors, then the working directory as ".".
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return {};
    std::deque<std::string> up;
    appendComponents(up, cwd, false);
    Place dir{"/", "/"};
    for (const std::string& name : up) {
      struct stat st {};
      if (::lstat(dir.actual.c_str(), &st) != 0) return {};
      if (Error err = checkDirectory(whatDir, dir, st, false)) return err;
      dir = child(dir, name);
      dir.shown = dir.actual;
    }
    here = {cwd, "."};
  }

  int hops = 0;
  struct stat st {};
  if (::lstat(here.actual.c_str(), &st) != 0) return {};
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    const Place next = child(here, name);
    struct stat nextSt {};
    if (::lstat(next.actual.c_str(), &nextSt) != 0) {
      if (holderOfMissing && rest.empty() && S_ISDIR(st.st_mode)) {
        return checkDirectory(whatDir, here, st, true);
      }
      return {};  // its reader says why
    }
    const bool isLink = S_ISLNK(nextSt.st_mode);
    // `here` holds the file itself when `next` ends the path and is a file. (A path that
    // ends at a directory is held to the rules at that directory, below.)
    const bool holdsTheFile = rest.empty() && !isLink && !S_ISDIR(nextSt.st_mode);
    if (Error err = checkDirectory(whatDir, here, st, holdsTheFile)) return err;
    if (isLink) {
      // Whoever owns a link can point it elsewhere; where it points is walked in turn.
      if (!trustedOwner(nextSt)) return ownedByOther(whatLink, next.shown, nextSt);
      if (++hops > kMaxLinkHops) {
        return Error::New(fmt::format("{} {}: too many levels of symbolic links", what, path));
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlink(next.actual.c_str(), target.data(), target.size());
      if (n <= 0) return {};
      target.resize(static_cast<size_t>(n));
      appendComponents(rest, target, true);
      if (target[0] == '/') {
        here = {"/", "/"};
        if (::lstat("/", &st) != 0) return {};
      }
      continue;
    }
    here = next;
    st = nextSt;
    if (!rest.empty() && !S_ISDIR(st.st_mode)) return {};  // not a path: its reader says why
  }
  // What the path names: the file (or, for the state, its directory).
  if (!trustedOwner(st)) return ownedByOther(S_ISDIR(st.st_mode) ? whatDir : what, here.shown, st);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return writable(S_ISDIR(st.st_mode) ? whatDir : std::string(what), here.shown);
  }
  return {};
}

}  // namespace

Error checkStrictModes(const std::string& configPath, const std::string& caCertPath,
                       const std::string& statePath) {
  if (Error err = walk("config", configPath)) return err;
  if (!caCertPath.empty()) {
    if (Error err = walk("ca_cert_path", caCertPath)) return err;
  }
  if (!statePath.empty()) {
    if (Error err = walk("state", dirName(statePath))) return err;
  }
  return {};
}

Error checkSourcePath(std::string_view what, const std::string& path) {
  return walk(what, path, /*holderOfMissing=*/true);
}

Error checkSourcePaths(bool filterLog, const std::string& filterLogPath,
                       const std::string& suricataEvePath) {
  if (filterLog) {
    if (Error err = checkSourcePath("filterlog_path", filterLogPath)) return err;
  }
  if (!suricataEvePath.empty()) return checkSourcePath("suricata_eve_path", suricataEvePath);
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
