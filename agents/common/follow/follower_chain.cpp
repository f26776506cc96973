// The follower's chain of held files: what is taken into it (files rotated in, found by
// looking at the name and beside it each second), how a truncated file is split, and when
// a rotated file is done with. See follower.h for the rules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/base/file_io.h"
#include "common/base/logger.h"
#include "common/base/os_error.h"
#include "common/base/path_names.h"
#include "common/follow/follower.h"
#include "common/follow/held_chain.h"

namespace agent {

namespace {

// The first bytes of `file` are those `id` was fingerprinted over.
bool sameFirstBytes(const FileIdentity& id, const RelatedFile& file) {
  return !showsNothing(id) && file.error.empty() && file.head.size() >= id.fingerprintBytes &&
         fnv1a64(file.head.data(), id.fingerprintBytes) == id.fingerprint;
}

}  // namespace

std::string Follower::resolvedName() const {
  std::string resolved = options_.path;
  if (char* real = ::realpath(options_.path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  return resolved;
}

std::vector<std::string> Follower::dirs() const {
  std::vector<std::string> dirs{dirName(options_.path)};
  if (std::string resolved = resolvedName(); dirName(resolved) != dirs[0]) {
    dirs.push_back(dirName(resolved));
  }
  return dirs;
}

// Only names of letters, digits and plain punctuation are noted: they go into the state
// file as they are.
void Follower::noteStem(const std::string& stem) {
  bool plain = !stem.empty() && stem.size() <= 64 &&
               std::all_of(stem.begin(), stem.end(),
                           [](char c) { return c > ' ' && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain || std::find(stems_.begin(), stems_.end(), stem) != stems_.end()) return;
  if (stems_.size() >= kMaxStems) stems_.erase(stems_.begin());
  stems_.push_back(stem);
}

// The stems of the name and of the file it now leads to.
void Follower::noteName() {
  for (const std::string& key : nameKeys(options_.path)) noteStem(key);
  noteStem(seriesKey(baseName(resolvedName())));
}

// Compressed files of the series are said once: newsyslog makes one at each rotation.
void Follower::relist() {
  std::vector<std::string> compressed;
  bool complete = false;
  listing_ = listRelatedFiles(dirs(), stems_, listing_, &compressed, &complete);
  if (complete) forgetGone();
  if (compressed.empty() || compressedSaid_) return;
  compressedSaid_ = true;
  Logger::Printf(
      "{}: {} is compressed and is not read, nor is any other compressed file beside the log",
      options_.name, compressed.front());
}

// A directory that could not be read says nothing of what is gone: only complete listings
// count.
void Follower::forgetGone() {
  std::vector<FileKey> listed;
  listed.reserve(listing_.size());
  for (const RelatedFile& f : listing_) listed.push_back(f.key());
  std::sort(listed.begin(), listed.end());
  for (Remembered& d : remembered_) {
    bool shown = std::binary_search(listed.begin(), listed.end(), d.id.key());
    d.unseen = shown ? 0 : d.unseen + 1;
  }
  std::erase_if(remembered_, [](const Remembered& d) { return d.unseen >= 2; });
  rememberedIndex_.clear();
}

void Follower::remember(const FileIdentity& id, int64_t end, bool copy) {
  std::erase_if(remembered_, [&](const Remembered& d) { return d.id.key() == id.key(); });
  remembered_.push_back({id, end, copy});
  rememberedIndex_.clear();
}

// By device and inode, which no two remembered files share (remember), through an index
// made again after each change: years of day files are looked at each second, and comparing
// each listed file with each remembered one grew with the square of their number.
const Follower::Remembered* Follower::findRemembered(const RelatedFile& file) const {
  if (rememberedIndex_.empty() && !remembered_.empty()) {
    rememberedIndex_.reserve(remembered_.size());
    for (size_t i = 0; i < remembered_.size(); ++i) {
      rememberedIndex_.emplace_back(remembered_[i].id.key(), i);
    }
    std::sort(rememberedIndex_.begin(), rememberedIndex_.end());
  }
  auto it = std::lower_bound(rememberedIndex_.begin(), rememberedIndex_.end(),
                             std::pair<FileKey, size_t>(file.key(), 0));
  if (it == rememberedIndex_.end() || it->first != file.key()) return nullptr;
  const Remembered& d = remembered_[it->second];
  return isKnownAs(d.id, file) ? &d : nullptr;
}

HeldFile& Follower::adopt(UniqueFd fd, const struct stat& fileStat, std::string path,
                          int64_t offset) {
  HeldFile& file = chain_.append();
  file.id = identifyFile(fd.get(), fileStat);
  file.path = std::move(path);
  (void)::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET);
  file.fd = std::move(fd);
  newReader(file);
  file.offset = offset;
  file.modified = static_cast<int64_t>(fileStat.st_mtim.tv_sec);
  file.lastGrowth = file.adoptedAt = options_.now();
  return file;
}

HeldFile& Follower::adoptWaiting(const RelatedFile& listed, std::optional<FileIdentity> id,
                                 int64_t offset) {
  HeldFile& file = chain_.append();
  if (id) {
    file.id = *id;
  } else {
    file.id.device = listed.device;
    file.id.inode = listed.inode;
  }
  file.path = listed.path;
  file.offset = offset;
  file.modified = listed.mtimeSec;
  file.lastGrowth = file.adoptedAt = options_.now();
  return file;
}

// Opens a listed file and appends it to the chain at offset; one that cannot be opened (or
// is no longer the file listed) waits in its place, logged. True when it was opened.
bool Follower::takeListed(const RelatedFile& listed, int64_t offset, bool underName) {
  struct stat fileStat {};
  std::string error = listed.error;
  UniqueFd fd;
  if (error.empty()) {
    fd = openRegular(listed.path, fileStat, error);
    if (fd.valid() && FileKey::of(fileStat) != listed.key()) {
      fd.reset();
      error = "open " + listed.path + ": replaced meanwhile";
    }
  }
  if (fd.valid()) {
    adopt(std::move(fd), fileStat, underName ? options_.path : listed.path, offset);
    return true;
  }
  logOnce(
      fmt::format("{}: {}: kept in its place and tried again each second", options_.name, error));
  std::optional<FileIdentity> id;
  if (listed.error.empty() && !listed.head.empty()) id = identityOf(listed);
  adoptWaiting(listed, id, offset).openError = error;
  return false;
}

// Files that could not be opened are tried again; one gone from the disk is given up.
void Follower::retryOpens() {
  for (HeldFile& file : chain_.files()) {
    if (!file.waiting()) continue;
    struct stat fileStat {};
    std::string error;
    int openErrno = 0;
    std::string path = file.path;
    UniqueFd fd = openRegular(path, fileStat, error, &openErrno);
    if (fd.valid() && file.id.key() != FileKey::of(fileStat)) {
      fd.reset();
      openErrno = ENOENT;  // another file under its name now: it was renamed, or is gone
    }
    if (!fd.valid()) {
      auto moved = std::find_if(listing_.begin(), listing_.end(),
                                [&](const RelatedFile& f) { return f.key() == file.id.key(); });
      if (moved != listing_.end() && moved->path != path) {
        path = moved->path;
        fd = openRegular(path, fileStat, error, &openErrno);
        if (fd.valid() && file.id.key() != FileKey::of(fileStat)) fd.reset();
      } else if (moved == listing_.end() && openErrno == ENOENT) {
        Logger::Printf("{}: {} is gone; what it held after offset {} could not be read",
                       options_.name, file.path, file.offset);
        file.closed = true;
        continue;
      }
    }
    if (!fd.valid()) {
      if (error != file.openError) logOnce(fmt::format("{}: {}", options_.name, error));
      file.openError = error;
      continue;
    }
    // Another file given the inode while it waited: not the file to read on from here.
    if (file.id.fingerprintBytes > 0 && !isSameFile(file.id, fd.get(), fileStat)) {
      Logger::Printf("{}: {} is gone; what it held after offset {} could not be read",
                     options_.name, file.path, file.offset);
      file.closed = true;
      continue;
    }
    if (file.offset > static_cast<int64_t>(fileStat.st_size)) file.offset = 0;
    (void)::lseek(fd.get(), static_cast<off_t>(file.offset), SEEK_SET);
    file.fd = std::move(fd);
    newReader(file);
    file.path = path;
    file.id = identifyFile(file.fd.get(), fileStat);
    file.openError.clear();
    Logger::Printf("{}: {} opened, read from offset {}", options_.name, path, file.offset);
  }
}

void Follower::lookAround() {
  std::optional<struct stat> before = underName_;
  underName_.reset();
  struct stat nameStat {};
  if (::stat(options_.path.c_str(), &nameStat) == 0) underName_ = nameStat;
  bool renamed = underName_ && (!before || FileKey::of(*before) != FileKey::of(nameStat));
  if (renamed) noteName();
  retryOpens();
  relist();

  struct Candidate {
    RelatedFile file;
    int64_t offset;
  };
  std::vector<RelatedFile> found;
  std::vector<int64_t> offsets;
  auto consider = [&](const RelatedFile& f, bool isName) {
    if (chain_.reads(f.key())) return;
    if (const Remembered* d = findRemembered(f)) {
      // A copy that grows is still being made: what it holds is still the held file's.
      if (d->copy) {
        if (f.size > d->end) remember(identityOf(f), f.size, /*copy=*/true);
        return;
      }
      // A late writer went on adding to a file done with: read on from where it was left.
      if (f.size > d->end) {
        found.push_back(f);
        offsets.push_back(d->end);
      }
      return;
    }
    const auto held = chain_.files();
    bool copy = std::any_of(held.begin(), held.end(), [&](const HeldFile& h) {
      return h.open() && h.id.key() != f.key() && sameFirstBytes(h.id, f);
    });
    if (copy) {
      // A copy of a held file (copy and truncate): what it holds is read from the original,
      // or from the copy at the original's offset should the original be truncated.
      remember(identityOf(f), f.size, /*copy=*/true);
      return;
    }
    if (f.size == 0 && !isName) return;  // nothing to read, and nothing to know it by yet
    found.push_back(f);
    offsets.push_back(0);
  };
  bool nameListed = false;
  for (const RelatedFile& f : listing_) {
    bool isName = underName_ && f.key() == FileKey::of(nameStat);
    nameListed = nameListed || isName;
    consider(f, isName);
  }
  if (underName_ && !nameListed && !chain_.reads(FileKey::of(nameStat))) {
    // Under another stem or in another directory: looked at on its own.
    struct stat fileStat {};
    std::string error;
    int openErrno = 0;
    UniqueFd fd = openRegular(options_.path, fileStat, error, &openErrno);
    if (!fd.valid()) {
      if (openErrno != ENOENT) logReopenFailure(error);
    } else {
      consider(relatedFileOf(options_.path, fd.get(), fileStat), true);
    }
  }
  if (found.empty()) {
    atBound_ = false;
    return;
  }
  // In the order of rotation, the name's file last when only times say the order.
  std::vector<RelatedFile> sorted = found;
  bool byName = sortByRotation(sorted);
  std::vector<Candidate> take;
  for (RelatedFile& f : sorted) {
    size_t i = 0;
    while (found[i].key() != f.key()) ++i;
    take.push_back({std::move(f), offsets[i]});
  }
  auto isNameFile = [&](const RelatedFile& f) {
    return underName_ && f.key() == FileKey::of(nameStat);
  };
  if (!byName) {
    // The name's file moved last, the others in their order. Not std::stable_partition:
    // its temporary buffer (std::get_temporary_buffer) is deprecated, an error under
    // clang 19 with libstdc++ and -Werror.
    std::vector<Candidate> ordered;
    std::vector<Candidate> nameFiles;
    for (Candidate& c : take) (isNameFile(c.file) ? nameFiles : ordered).push_back(std::move(c));
    for (Candidate& c : nameFiles) ordered.push_back(std::move(c));
    take = std::move(ordered);
  }
  size_t taken = 0;
  for (const Candidate& c : take) {
    if (chain_.openCount() >= options_.maxFiles) break;
    bool isName = isNameFile(c.file);
    // The file rotated away gets its quiet period from now: its writer may not have
    // reopened yet.
    if (isName && !chain_.empty() && chain_.back().open())
      chain_.back().lastGrowth = options_.now();
    takeListed(c.file, c.offset, isName && c.file.path == options_.path);
    ++taken;
    lastLogged_.clear();
  }
  if (taken < take.size()) {
    if (!atBound_) {
      Logger::Printf(
          "{}: {} files are held open, the most it holds; {} more wait, the oldest {}: each is "
          "taken, in order, once a held one is done",
          options_.name, chain_.openCount(), take.size() - taken, take[taken].file.path);
    }
    atBound_ = true;
  } else {
    atBound_ = false;
  }
}

// Shorter than what was read, or refilled past it with other first bytes: truncated.
bool Follower::unchanged(const HeldFile& file, const struct stat& fileStat) const {
  bool shorter =
      static_cast<int64_t>(fileStat.st_size) < file.offset + file.reader->fragmentBytes();
  return !shorter && isSameFile(file.id, file.fd.get(), fileStat);
}

void Follower::newReader(HeldFile& file) {
  file.reader = std::make_unique<LineReader>(file.fd.get(), readSize_, options_.maxLineBytes);
  file.head.clear();
  watchReads(file);
}

// Each read is checked as it comes, not only each tick: a file truncated and written again
// in the middle of a drain must not have its new bytes joined to the old content's last line.
// New content read at the old offset means the file was refilled past it, so its first bytes
// changed: they are compared with those learnt once with the whole identity, one small pread
// a read (a stat as well would cost as much again). The tick's full check stays the judge of
// what a match misses.
void Follower::watchReads(HeldFile& file) {
  file.reader->checkReads([this, &file] {
    const size_t want = std::min<size_t>(HeldFile::kHeadBytes, file.id.fingerprintBytes);
    if (file.head.size() < want) {
      struct stat fileStat {};
      if (::fstat(file.fd.get(), &fileStat) != 0) return true;
      if (!unchanged(file, fileStat)) return false;
      file.head.resize(want);
      file.head.resize(readPrefix(file.fd.get(), file.head.data(), want));
      return true;
    }
    char first[HeldFile::kHeadBytes];
    const size_t got = readPrefix(file.fd.get(), first, file.head.size());
    return got == file.head.size() && std::memcmp(first, file.head.data(), got) == 0;
  });
}

// The content before a truncation is read on from a copy beside the file holding its first
// bytes and at least the bytes read (copy and truncate); there is none, or it cannot be
// opened: false.
bool Follower::findCopy(HeldFile& file) {
  relist();
  for (const RelatedFile& f : listing_) {
    if (file.id.key() == f.key() || f.size < file.offset || !sameFirstBytes(file.id, f) ||
        chain_.reads(f.key())) {
      continue;
    }
    // A file read and done with is no copy, whatever its first bytes (a few NUL bytes a
    // crash left at the start of two files are the same).
    if (const Remembered* d = findRemembered(f); d != nullptr && !d->copy) continue;
    struct stat fileStat {};
    std::string error;
    UniqueFd fd = openRegular(f.path, fileStat, error);
    if (!fd.valid() || FileKey::of(fileStat) != f.key()) continue;
    (void)::lseek(fd.get(), static_cast<off_t>(file.offset), SEEK_SET);
    file.fd = std::move(fd);
    newReader(file);
    file.id = identifyFile(file.fd.get(), fileStat);
    file.path = f.path;
    file.lastGrowth = options_.now();
    std::erase_if(remembered_, [&](const Remembered& d) { return d.id.key() == file.id.key(); });
    rememberedIndex_.clear();
    return true;
  }
  return false;
}

// A held file now shorter than what was read of it, or whose first bytes changed, was
// truncated (copy and truncate) and written again: its old content is finished from the
// copy, or ends with its fragment as it is; what it holds now is read from 0 as the next
// file in the chain, while the events of what it held before are still on their way.
// False when the stop came while that fragment's event waited.
bool Follower::checkTruncation(size_t index) {
  HeldFile& file = chain_[index];
  if (!file.open()) return true;
  struct stat fileStat {};
  if (::fstat(file.fd.get(), &fileStat) != 0 || unchanged(file, fileStat)) return true;

  // Right after the old content; `file` stays where it is.
  HeldFile& rewritten = chain_.insertAfter(index);
  rewritten.path = file.path;
  rewritten.fd = std::move(file.fd);
  rewritten.reader = std::move(file.reader);
  watchReads(rewritten);
  rewritten.id = identifyFile(rewritten.fd.get(), fileStat);
  rewritten.modified = static_cast<int64_t>(fileStat.st_mtim.tv_sec);
  rewritten.lastGrowth = rewritten.adoptedAt = options_.now();
  bool copied = findCopy(file);
  std::string fragment;
  LineReader::Found r = LineReader::Found::None;
  int64_t skipped = 0;
  if (!copied) {
    // Taken before the reader starts over; the old content ends with it.
    std::string_view text;
    r = rewritten.reader->takeFragment(text);
    fragment.assign(text);
    skipped = rewritten.reader->skippedBytes();
    file.closed = true;
  }
  (void)::lseek(rewritten.fd.get(), 0, SEEK_SET);
  rewritten.reader->reset(rewritten.fd.get());
  if (!copied) {
    if (r == LineReader::Found::Overlong || r == LineReader::Found::NulRun) {
      skip(file, r, skipped);
    }
    if (r == LineReader::Found::Line && !handOver(index, fragment, false)) return false;
    remember(chain_[index].id, chain_[index].offset);
  }
  return true;
}

// Rotated files (no longer under the name) quiet for the quiet period, whose successor has
// grown since it came (or that waited successorWait for it), are done with: the fragment
// they end in is handed over as it is, and they are closed. A file done with leaves the
// chain once its events were all accepted.
bool Follower::retire() {
  Clock::time_point now = options_.now();
  for (size_t i = 0; i + 1 < chain_.size(); ++i) {
    HeldFile& file = chain_[i];
    if (!file.open() || now - file.lastGrowth < options_.quietPeriod) continue;
    if (underName_ && file.id.key() == FileKey::of(*underName_)) continue;
    // Quiet since it was last read, which may be long ago when a file before it took a long
    // drain or waited for the server: grown since, its line in progress may have ended.
    struct stat fileStat {};
    if (::fstat(file.fd.get(), &fileStat) == 0 &&
        static_cast<int64_t>(fileStat.st_size) > file.offset + file.reader->fragmentBytes()) {
      continue;
    }
    // The writer has moved on once a file after it grew; a minute after that file came,
    // it is taken to have moved on all the same.
    bool movedOn = false;
    for (size_t j = i + 1; j < chain_.size() && !movedOn; ++j) {
      const HeldFile& later = chain_[j];
      movedOn = !later.open() || later.grown || now - later.adoptedAt >= options_.successorWait;
    }
    if (!movedOn) continue;
    std::string_view fragment;
    LineReader::Found r = file.reader->takeFragment(fragment);
    if (r == LineReader::Found::Overlong || r == LineReader::Found::NulRun) {
      skip(file, r, file.reader->skippedBytes());
    }
    if (r == LineReader::Found::Line && !handOver(i, fragment, false)) return false;
    HeldFile& retired = chain_[i];
    remember(retired.id, retired.offset);
    retired.fd.reset();
    retired.reader.reset();
    retired.closed = true;
  }
  chain_.dropAccepted(*tracker_);
  return true;
}

}  // namespace agent
