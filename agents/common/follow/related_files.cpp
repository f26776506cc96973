#include "common/follow/related_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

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

// A day file's name: stem_YYYYMMDD, then .NNNN for a part of an oversized day, then its
// extension.
struct DayName {
  std::string_view stem;
  int64_t day = 0;
  int64_t part = INT64_MAX;  // the day's plain file comes after its parts
  std::string_view ext;
};

std::optional<DayName> parseDay(std::string_view name) {
  for (size_t u = name.find('_', 1); u != std::string_view::npos; u = name.find('_', u + 1)) {
    if (u + 9 > name.size()) break;
    std::string_view day = name.substr(u + 1, 8);
    if (!allDigits(day)) continue;
    int64_t month = number(day.substr(4, 2));
    int64_t dom = number(day.substr(6, 2));
    if (month < 1 || month > 12 || dom < 1 || dom > 31) continue;
    std::string_view rest = name.substr(u + 9);
    if (!rest.empty() && rest[0] != '.') continue;
    DayName d{name.substr(0, u), number(day), INT64_MAX, rest};
    if (!rest.empty()) {
      size_t end = rest.find('.', 1);
      std::string_view part = rest.substr(1, end == std::string_view::npos ? end : end - 1);
      if (allDigits(part)) {
        d.part = number(part);
        d.ext = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      }
    }
    return d;
  }
  return std::nullopt;
}

// The length of the compression suffix `name` ends in, 0 for none.
size_t compressionSuffix(std::string_view name) {
  for (std::string_view ext : {".gz", ".bz2", ".xz", ".zst", ".Z", ".lz4"}) {
    if (name.size() > ext.size() && endsWith(name, ext)) return ext.size();
  }
  return 0;
}

std::string_view extensionOf(std::string_view key) {
  size_t dot = key.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : key.substr(dot);
}

bool isKey(std::string_view name, const std::vector<std::string>& keys) {
  return std::find(keys.begin(), keys.end(), name) != keys.end();
}

// A day file of stem and extension belongs to a key "stem.ext", or to a key "stem" without
// a dot when its extension is none or another key's.
bool dayOfKeys(std::string_view stem, std::string_view ext, const std::vector<std::string>& keys) {
  if (isKey(std::string(stem) + std::string(ext), keys)) return true;
  if (!isKey(stem, keys) || stem.find('.') != std::string_view::npos) return false;
  return ext.empty() || std::any_of(keys.begin(), keys.end(),
                                    [&](const std::string& k) { return extensionOf(k) == ext; });
}

// What a name says of its place among the rotations: a day (with the part of an oversized
// day), or a generation of a base name.
struct NameOrder {
  enum Kind { Day, Generation } kind;
  std::string base;   // Generation: the name without ".N"
  int64_t major = 0;  // Day: YYYYMMDD; Generation: N, -1 for the plain name
  int64_t minor = 0;  // Day: NNNN, or the largest for the day's plain file
};

NameOrder orderOf(const std::string& name) {
  size_t dot = name.rfind('.');
  bool generation = dot != std::string::npos && allDigits(std::string_view(name).substr(dot + 1));
  std::optional<DayName> d = parseDay(name);
  // A day file's rotation, "filter_20261216.log.1", is a generation of that file.
  if (d && !(generation && d->ext.size() > name.size() - dot)) {
    return NameOrder{NameOrder::Day, {}, d->day, d->part};
  }
  if (generation) {
    return NameOrder{NameOrder::Generation, name.substr(0, dot),
                     number(std::string_view(name).substr(dot + 1)), 0};
  }
  return NameOrder{NameOrder::Generation, name, -1, 0};
}

}  // namespace

std::string seriesKey(const std::string& name) {
  if (std::optional<DayName> d = parseDay(name)) return std::string(d->stem) + std::string(d->ext);
  return name;
}

std::vector<std::string> nameKeys(const std::string& path) {
  const std::string name = baseName(path);
  std::vector<std::string> keys{seriesKey(name)};
  constexpr std::string_view kLink = "latest";
  std::string_view rest = std::string_view(name).substr(std::min(name.size(), kLink.size()));
  bool link = name.starts_with(kLink) &&
              (rest.empty() ||
               (rest[0] == '.' && rest.size() > 1 && rest.find('.', 1) == std::string_view::npos));
  const std::string dir = baseName(dirName(path));
  if (link && path.find('/') != std::string::npos && !dir.empty() && dir != "." && dir != "..") {
    keys.push_back(dir + std::string(rest));
  }
  return keys;
}

namespace {

SeriesPlace plainPlace(std::string_view name, const std::vector<std::string>& keys) {
  if (isKey(name, keys)) return SeriesPlace::Name;
  std::optional<DayName> d = parseDay(name);
  return d && dayOfKeys(d->stem, d->ext, keys) ? SeriesPlace::Day : SeriesPlace::Outside;
}

}  // namespace

SeriesPlace seriesPlace(std::string_view name, const std::vector<std::string>& keys) {
  if (SeriesPlace p = plainPlace(name, keys); p != SeriesPlace::Outside) return p;
  size_t suffix = compressionSuffix(name);
  std::string_view plain = name.substr(0, name.size() - suffix);
  // A rotation of a name or of a day file: "eve.json.1", "filter_20261216.log.1".
  size_t dot = plain.rfind('.');
  if (dot != std::string_view::npos && allDigits(plain.substr(dot + 1)) &&
      plainPlace(plain.substr(0, dot), keys) != SeriesPlace::Outside) {
    return suffix > 0 ? SeriesPlace::Compressed : SeriesPlace::Rotation;
  }
  if (suffix > 0 && plainPlace(plain, keys) == SeriesPlace::Day) return SeriesPlace::Compressed;
  return SeriesPlace::Outside;
}

bool compressedHead(std::string_view head) {
  auto startsWith = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  using namespace std::string_view_literals;
  return startsWith("\x1f\x8b"sv) || startsWith("\x1f\x9d"sv) ||
         (startsWith("BZh"sv) && head.size() > 3 && head[3] >= '1' && head[3] <= '9') ||
         startsWith(
             "\xfd"
             "7zXZ\0"sv) ||
         startsWith("\x28\xb5\x2f\xfd"sv);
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
                                          const std::vector<std::string>& keys,
                                          const std::vector<RelatedFile>& previous,
                                          std::vector<std::string>* compressed, bool* complete) {
  std::vector<RelatedFile> files;
  if (complete != nullptr) *complete = true;
  // By device and inode, for a directory of thousands of day files listed each second: a
  // scan of every file for every file grew with the square of their number.
  std::set<FileKey> seen;
  std::vector<std::pair<FileKey, size_t>> before;
  before.reserve(previous.size());
  for (size_t i = 0; i < previous.size(); ++i) before.emplace_back(previous[i].key(), i);
  std::sort(before.begin(), before.end());
  for (const std::string& dir : dirs) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) {
      if (complete != nullptr) *complete = false;
      continue;
    }
    for (;;) {
      errno = 0;
      struct dirent* entry = ::readdir(d.get());
      if (entry == nullptr) {
        if (errno != 0 && complete != nullptr) *complete = false;
        break;
      }
      std::string name = entry->d_name;
      SeriesPlace place = seriesPlace(name, keys);
      if (place == SeriesPlace::Outside) continue;
      if (place == SeriesPlace::Compressed) {
        if (compressed != nullptr) compressed->push_back(dir + "/" + name);
        continue;
      }
      // A compressed file under a rotation's name is no more readable than under its own.
      auto isCompressed = [&](const RelatedFile& f) {
        if (place == SeriesPlace::Name || !compressedHead(f.head)) return false;
        if (compressed != nullptr) compressed->push_back(f.path);
        return true;
      };
      RelatedFile f;
      f.path = dir + "/" + name;
      struct stat st {};
      if (::lstat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      f.device = static_cast<uint64_t>(st.st_dev);
      f.inode = static_cast<uint64_t>(st.st_ino);
      if (!seen.insert(f.key()).second) continue;  // listed under another name
      f.size = static_cast<int64_t>(st.st_size);
      f.mtimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
      f.mtimeNsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
      // Unchanged since the last look: its first bytes are those read then.
      auto at =
          std::lower_bound(before.begin(), before.end(), std::pair<FileKey, size_t>(f.key(), 0));
      const RelatedFile* same = nullptr;
      if (at != before.end() && at->first == f.key()) {
        const RelatedFile& o = previous[at->second];
        if (o.error.empty() && o.size == f.size && o.mtimeSec == f.mtimeSec &&
            o.mtimeNsec == f.mtimeNsec &&
            o.head.size() ==
                std::min<size_t>(static_cast<size_t>(f.size), FileIdentity::kFingerprintBytes)) {
          same = &o;
        }
      }
      if (same != nullptr) {
        f.head = same->head;
        if (!isCompressed(f)) files.push_back(std::move(f));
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
      if (!isCompressed(f)) files.push_back(std::move(f));
    }
  }
  return files;
}

bool isSameFile(const FileIdentity& id, const RelatedFile& file) {
  if (id.key() != file.key()) return false;
  if (!file.error.empty()) return true;
  if (file.head.size() < id.fingerprintBytes) return false;
  return fnv1a64(file.head.data(), id.fingerprintBytes) == id.fingerprint;
}

bool isKnownAs(const FileIdentity& id, const RelatedFile& file) {
  return !showsNothing(id) && isSameFile(id, file);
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
  std::vector<NameOrder> orders;
  for (const RelatedFile& f : files) orders.push_back(orderOf(baseName(f.path)));
  // Names say the order only when they all say it the same way.
  bool byName = !files.empty() && std::all_of(orders.begin(), orders.end(), [&](const auto& o) {
    return o.kind == orders.front().kind &&
           (o.kind == NameOrder::Day || o.base == orders.front().base);
  });
  std::vector<size_t> index(files.size());
  for (size_t i = 0; i < index.size(); ++i) index[i] = i;
  std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
    const RelatedFile& fa = files[a];
    const RelatedFile& fb = files[b];
    if (byName) {
      const NameOrder& oa = orders[a];
      const NameOrder& ob = orders[b];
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
