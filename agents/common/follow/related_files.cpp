#include "common/follow/related_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/base/os_error.h"
#include "common/base/path_names.h"
#include "common/base/unique_fd.h"

namespace agent {

namespace {

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int64_t number(std::string_view digits) {
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// What a name says of its place among the rotations: a day (with the part of an oversized
// day), or a generation of a base name.
struct NameOrder {
  enum Kind { Day, Generation } kind;
  std::string base;   // Generation: the name without ".N"
  int64_t major = 0;  // Day: YYYYMMDD; Generation: N, -1 for the plain name
  int64_t minor = 0;  // Day: NNNN, or the largest for the day's plain file
};

std::optional<NameOrder> orderOf(const std::string& name) {
  // A day: eight digits after a separator, as in filter_20261216.log.
  for (size_t i = 1; i + 8 <= name.size(); ++i) {
    char before = name[i - 1];
    if (before != '_' && before != '-' && before != '.') continue;
    std::string_view day(name.data() + i, 8);
    if (!allDigits(day) ||
        (i + 8 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 8])))) {
      continue;
    }
    NameOrder o{NameOrder::Day, {}, number(day), INT64_MAX};
    // filter_YYYYMMDD.NNNN.log: a part of the day renamed away before the plain file.
    if (i + 9 < name.size() && name[i + 8] == '.') {
      size_t end = name.find('.', i + 9);
      if (end != std::string::npos &&
          allDigits(std::string_view(name).substr(i + 9, end - i - 9))) {
        o.minor = number(std::string_view(name).substr(i + 9, end - i - 9));
      }
    }
    return o;
  }
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && allDigits(std::string_view(name).substr(dot + 1))) {
    return NameOrder{NameOrder::Generation, name.substr(0, dot),
                     number(std::string_view(name).substr(dot + 1)), 0};
  }
  return NameOrder{NameOrder::Generation, name, -1, 0};
}

}  // namespace

std::string stemOf(const std::string& name) {
  size_t cut = name.find_first_of("._-");
  return name.substr(0, cut == std::string::npos ? name.size() : cut);
}

bool looksRotated(const std::string& name, const std::string& stem) {
  if (stem.empty() || name.size() <= stem.size() || name.compare(0, stem.size(), stem) != 0) {
    return false;
  }
  char next = name[stem.size()];
  if (next != '.' && next != '_' && next != '-' &&
      !std::isdigit(static_cast<unsigned char>(next))) {
    return false;
  }
  for (std::string_view ext : {".gz", ".bz2", ".xz", ".zst", ".zip", ".lz4"}) {
    if (endsWith(name, ext)) return false;
  }
  return true;
}

namespace {

// What an identity's fingerprint is made of: the file's first bytes.
std::string readHead(int fd) {
  std::string head(FileIdentity::kFingerprintBytes, '\0');
  head.resize(readPrefix(fd, head.data(), head.size()));
  return head;
}

}  // namespace

RelatedFile relatedFileOf(std::string path, int fd, const struct stat& st) {
  return {std::move(path),
          static_cast<uint64_t>(st.st_dev),
          static_cast<uint64_t>(st.st_ino),
          static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec),
          readHead(fd),
          {}};
}

std::vector<RelatedFile> listRelatedFiles(const std::vector<std::string>& dirs,
                                          const std::vector<std::string>& stems,
                                          const std::vector<RelatedFile>& previous) {
  std::vector<RelatedFile> files;
  for (const std::string& dir : dirs) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (struct dirent* entry = ::readdir(d.get())) {
      std::string name = entry->d_name;
      bool related = std::any_of(stems.begin(), stems.end(),
                                 [&](const std::string& stem) { return looksRotated(name, stem); });
      if (!related) continue;
      RelatedFile f;
      f.path = dir + "/" + name;
      struct stat st {};
      if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      f.device = static_cast<uint64_t>(st.st_dev);
      f.inode = static_cast<uint64_t>(st.st_ino);
      bool listed = std::any_of(files.begin(), files.end(), [&](const RelatedFile& o) {
        return o.device == f.device && o.inode == f.inode;
      });
      if (listed) continue;
      f.size = static_cast<int64_t>(st.st_size);
      f.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
      f.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
      // Unchanged since the last look: its first bytes are those read then.
      auto same = std::find_if(previous.begin(), previous.end(), [&](const RelatedFile& o) {
        return o.error.empty() && o.device == f.device && o.inode == f.inode && o.size == f.size &&
               o.mtimeSec == f.mtimeSec && o.mtimeNsec == f.mtimeNsec &&
               o.head.size() ==
                   std::min<size_t>(static_cast<size_t>(f.size), FileIdentity::kFingerprintBytes);
      });
      if (same != previous.end()) {
        f.head = same->head;
        files.push_back(std::move(f));
        continue;
      }
      int fd;
      do {
        fd = ::open(f.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        f.error = "open " + f.path + ": " + errnoText(errno);
      } else {
        UniqueFd file(fd);
        f.head = readHead(fd);
      }
      files.push_back(std::move(f));
    }
  }
  return files;
}

bool isListedFile(const FileIdentity& id, const RelatedFile& file) {
  if (id.device != file.device || id.inode != file.inode || !file.error.empty()) return false;
  if (file.head.size() < id.fingerprintBytes) return false;
  return fnv1a64(file.head.data(), id.fingerprintBytes) == id.fingerprint;
}

FileIdentity identityOf(const RelatedFile& file) {
  FileIdentity id;
  id.device = file.device;
  id.inode = file.inode;
  id.fingerprintBytes = static_cast<uint32_t>(file.head.size());
  id.fingerprint = fnv1a64(file.head.data(), file.head.size());
  return id;
}

bool sortByRotation(std::vector<RelatedFile>& files) {
  std::vector<std::optional<NameOrder>> orders;
  for (const RelatedFile& f : files) orders.push_back(orderOf(baseName(f.path)));
  // Names say the order only when they all say it the same way.
  bool byName = !files.empty() && std::all_of(orders.begin(), orders.end(), [&](const auto& o) {
    return o && o->kind == orders.front()->kind &&
           (o->kind == NameOrder::Day || o->base == orders.front()->base);
  });
  std::vector<size_t> index(files.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    const RelatedFile& fa = files[a];
    const RelatedFile& fb = files[b];
    if (byName) {
      const NameOrder& oa = *orders[a];
      const NameOrder& ob = *orders[b];
      if (oa.kind == NameOrder::Day)
        return std::tie(oa.major, oa.minor) < std::tie(ob.major, ob.minor);
      // Generations: a higher number was rotated earlier; the plain name (-1) is the newest.
      auto rank = [](int64_t n) { return n < 0 ? INT64_MAX : -n; };
      return rank(oa.major) < rank(ob.major);
    }
    return std::tie(fa.mtimeSec, fa.mtimeNsec, fa.path) <
           std::tie(fb.mtimeSec, fb.mtimeNsec, fb.path);
  });
  std::vector<RelatedFile> sorted;
  sorted.reserve(files.size());
  for (size_t i : index) sorted.push_back(std::move(files[i]));
  files = std::move(sorted);
  return byName;
}

}  // namespace agent
