#include "common/follower.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <system_error>
#include <vector>

#include "common/logger.h"
#include "common/os_error.h"
#include "common/path_names.h"
#include "common/ticker.h"

namespace agent {

struct Follower::HeldFile {
  uint64_t number = 0;  // the tracker's number for this file
  FileIdentity id;
  std::string path;  // the name it was found under
  UniqueFd fd;       // closed: only waiting for its events' acceptance
  std::unique_ptr<LineReader> reader;
  int64_t offset = 0;    // lines handed over (or skipped)
  int64_t modified = 0;  // its modification time when first held
  uint64_t seenBytes = 0;
  Clock::time_point lastGrowth{};
};

namespace {

// The newest of the identities held in this run with the inode of `of` (a stat or an
// identity), or rend(): what one look records there, a later look compares with.
template <typename Held, typename InodeOf>
auto newestWithInode(Held& held, const InodeOf& of) {
  return std::find_if(held.rbegin(), held.rend(),
                      [&](const FileIdentity& id) { return id.sameInode(of); });
}

// "open /path: no such file or directory": operation, path and the system's reason.
std::string osError(const char* operation, const std::string& path, int err) {
  return std::string(operation) + " " + path + ": " + errnoText(err);
}

const char* fileKind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a plain file";
}

// Opens a regular file read-only; non-blocking, so a named pipe cannot hold the open up.
// On failure, the error text.
UniqueFd openRegular(const std::string& path, struct stat& st, std::string& error,
                     int* openErrno = nullptr) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (openErrno != nullptr) *openErrno = errno;
    error = osError("open", path, errno);
    return UniqueFd();
  }
  UniqueFd file(fd);
  if (::fstat(fd, &st) != 0) {
    error = osError("stat", path, errno);
    return UniqueFd();
  }
  if (!S_ISREG(st.st_mode)) {
    error = "open " + path + ": " + fileKind(st.st_mode) + ", not a regular file";
    return UniqueFd();
  }
  return file;
}

// Where reading starts in a file of `size` bytes with no saved position: just after its
// last newline, so that a line being written at the start is read whole once it ends.
// When no newline lies within the last maxLine bytes, the end (the line is overlong).
int64_t lineStartBefore(int fd, int64_t size, size_t maxLine, bool& insideOverlong) {
  insideOverlong = false;
  char buf[4096];
  int64_t pos = size;
  // One byte further back than maxLine: a newline there leaves a fragment of maxLine bytes,
  // which is not overlong.
  int64_t floor = std::max<int64_t>(0, size - static_cast<int64_t>(maxLine) - 1);
  while (pos > floor) {
    int64_t from = std::max<int64_t>(floor, pos - static_cast<int64_t>(sizeof buf));
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(pos - from), static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return size;
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return from + i;
    }
    pos = from;
  }
  if (floor == 0) return 0;
  insideOverlong = true;
  return size;
}

// "filter" of filter_20261216.log or filter.log, "eve" of eve.json.
std::string stemOf(const std::string& name) {
  size_t cut = name.find_first_of("._-");
  return name.substr(0, cut == std::string::npos ? name.size() : cut);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A rotation of a file with this stem: the stem, then a separator or a digit; never an
// archive, which the follower cannot read.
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

bool newerThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

}  // namespace

bool LineRef::submit(Event event) const {
  return follower->submit(*this, event);
}

Follower::Follower(const FollowSpec& options, const StopSignal& stop, size_t readSize)
    : spec_(options),
      stop_(stop),
      readSize_(readSize),
      tracker_(options.tracker != nullptr ? options.tracker : &ownTracker_) {}

Follower::~Follower() = default;

std::string Follower::resolvedName() const {
  std::string resolved = spec_.path;
  if (char* real = ::realpath(spec_.path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  return resolved;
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
  noteStem(stemOf(baseName(spec_.path)));
  noteStem(stemOf(baseName(resolvedName())));
}

Follower::HeldFile& Follower::adopt(UniqueFd fd, const struct stat& st, std::string path,
                                    int64_t offset) {
  auto file = std::make_unique<HeldFile>();
  file->number = nextNumber_++;
  file->id = identifyFile(fd.get(), st);
  file->path = std::move(path);
  (void)::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET);
  file->reader = std::make_unique<LineReader>(fd.get(), readSize_, spec_.maxLineBytes);
  file->fd = std::move(fd);
  file->offset = offset;
  file->modified = static_cast<int64_t>(st.st_mtim.tv_sec);
  file->lastGrowth = spec_.now();
  if (held_.size() >= kMaxRemembered) held_.erase(held_.begin());
  held_.push_back(file->id);
  chain_.push_back(std::move(file));
  return *chain_.back();
}

bool Follower::open() {
  struct stat st {};
  std::string error;
  UniqueFd fd = openRegular(spec_.path, st, error);
  if (!fd.valid()) {
    logFailure(spec_.openFailedFormat, error);
    return false;
  }
  lastSecond_ = spec_.now();
  lastLook_ = spec_.wallNow();
  FilePosition saved = spec_.getPosition ? spec_.getPosition() : FilePosition{};
  for (const std::string& stem : saved.stems) noteStem(stem);
  noteName();
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (saved.offset < 0) {
    bool insideOverlong = false;
    int64_t start = lineStartBefore(fd.get(), size, spec_.maxLineBytes, insideOverlong);
    HeldFile& file = adopt(std::move(fd), st, spec_.path, start);
    if (insideOverlong) file.reader->dropToNewline();
  } else if (!saved.file || isSameFile(*saved.file, fd.get(), st)) {
    // An offset past the end: the file was truncated while the agent was not running.
    adopt(std::move(fd), st, spec_.path, saved.offset <= size ? saved.offset : 0);
  } else {
    // Elsewhere, or gone. The saved inode under the name with other first bytes is gone
    // too: a new file was given the deleted one's inode, or the file was copied and
    // truncated. Either way the files rotated since come first.
    findRotated(saved, std::move(fd), st);
  }
  return true;
}

// The saved file is no longer under the name: look for it beside it (by identity, among
// every regular file there, as the layout may have changed meanwhile), finish it, and go
// on with the files rotated after it (those that share a stem with the name, the file
// under it, or the saved file), then the file under the name.
void Follower::findRotated(const FilePosition& saved, UniqueFd current,
                           const struct stat& currentSt) {
  struct Candidate {
    std::string path;
    struct stat st;
  };
  std::vector<std::string> dirs{dirName(spec_.path)};
  if (std::string resolved = resolvedName(); dirName(resolved) != dirs[0]) {
    dirs.push_back(dirName(resolved));
  }
  std::vector<std::string>& stems = stems_;
  auto related = [&stems](const std::string& name) {
    return std::any_of(stems.begin(), stems.end(),
                       [&](const std::string& stem) { return looksRotated(name, stem); });
  };
  std::vector<Candidate> candidates;
  std::optional<Candidate> found;
  for (const std::string& dir : dirs) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (struct dirent* entry = ::readdir(d.get())) {
      Candidate c{dir + "/" + entry->d_name, {}};
      if (::lstat(c.path.c_str(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) continue;
      if (c.st.st_dev == currentSt.st_dev && c.st.st_ino == currentSt.st_ino) continue;
      bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const Candidate& o) {
        return o.st.st_dev == c.st.st_dev && o.st.st_ino == c.st.st_ino;
      });
      if (seen) continue;
      if (!found && saved.file->sameInode(c.st)) {
        std::string error;
        struct stat st {};
        UniqueFd fd = openRegular(c.path, st, error);
        // Other first bytes: another file that was given the deleted one's inode, or the
        // saved file rewritten since. Either way the saved file is gone; this one is a
        // candidate like the others.
        if (fd.valid() && isSameFile(*saved.file, fd.get(), st)) {
          found = Candidate{c.path, st};
          noteStem(stemOf(baseName(c.path)));
          continue;
        }
      }
      candidates.push_back(std::move(c));
    }
  }
  std::erase_if(candidates, [&](const Candidate& c) { return !related(baseName(c.path)); });

  // Files rotated after the saved one. A writer may go on appending to a rotated file for
  // a while after the next one was made, so the saved file's last write can be later than
  // the next file's: files up to a quiet period (and a second of coarse time stamps) older
  // count too. One more file shipped twice is better than one not at all. For a saved
  // file that is gone, the time it had when it was first held stands in.
  auto slack = std::chrono::duration_cast<std::chrono::seconds>(spec_.quietPeriod).count() + 1;
  struct stat since {};
  if (found) {
    since = found->st;
  } else {
    since.st_mtim.tv_sec = static_cast<time_t>(saved.modified);
  }
  since.st_mtim.tv_sec -= static_cast<time_t>(slack);
  std::vector<Candidate> later;
  if (found || saved.modified > 0) {
    for (Candidate& c : candidates) {
      if (!newerThan(since, c.st)) later.push_back(std::move(c));
    }
  }
  std::sort(later.begin(), later.end(),
            [](const Candidate& a, const Candidate& b) { return newerThan(b.st, a.st); });
  size_t room = spec_.maxFiles > 2 ? spec_.maxFiles - 2 : 0;
  if (later.size() > room) {
    Logger::Printf("{}: {} files rotated after the saved position are left out (at most {} held)",
                   spec_.name, later.size() - room, spec_.maxFiles);
    later.resize(room);
  }
  if (!found) {
    Logger::Printf(
        "{}: the file of the saved position (offset {}) is gone, what it held after that "
        "offset could not be read; reading {} from its start",
        spec_.name, saved.offset, later.empty() ? spec_.path : later.front().path);
  }

  // A rotated file nobody wrote to for a quiet period is done with once read.
  auto adoptRotated = [&](UniqueFd fd, const struct stat& st, const std::string& path,
                          int64_t offset) {
    HeldFile& file = adopt(std::move(fd), st, path, offset);
    auto age = spec_.wallNow() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (age >= spec_.quietPeriod) file.lastGrowth -= spec_.quietPeriod;
  };
  std::string error;
  struct stat st {};
  bool resumed = false;
  if (found) {
    UniqueFd fd = openRegular(found->path, st, error);
    if (fd.valid()) {
      int64_t size = static_cast<int64_t>(st.st_size);
      adoptRotated(std::move(fd), st, found->path, saved.offset <= size ? saved.offset : 0);
      resumed = true;
    }
  }
  std::string names;
  size_t listed = 0;
  for (const Candidate& c : later) {
    UniqueFd next = openRegular(c.path, st, error);
    if (!next.valid()) continue;
    adoptRotated(std::move(next), st, c.path, 0);
    if (++listed <= 8) names += baseName(c.path) + ", ";
  }
  if (listed > 8) names += fmt::format("{} more, ", listed - 8);
  if (resumed) {
    Logger::Printf(
        "{}: the file of the saved position was rotated while the agent was stopped: reading "
        "{} from offset {}, then {}{}",
        spec_.name, found->path, chain_.front()->offset, names, baseName(spec_.path));
  }
  adopt(std::move(current), currentSt, spec_.path, 0);
}

bool Follower::tick() {
  checkName();
  for (size_t i = 0; i < chain_.size(); ++i) {
    // Right before each file is read on, not once a tick: the files before it may take
    // long to drain, and a file rewritten meanwhile must not be read on from its offset.
    if (!checkTruncation(i) || !drain(i)) return false;
  }
  if (!retire()) return false;
  store();
  return !stop_.raised();
}

void Follower::stop() {
  store();
}

bool Follower::drain(size_t index) {
  if (!chain_[index]->fd.valid()) return true;
  unsigned lines = 0;
  for (;;) {
    HeldFile& file = *chain_[index];
    std::string_view line;
    LineReader::Result r = file.reader->next(line);
    if (r == LineReader::Result::None) {
      file.reader->release();  // many files may be held, most of them with nothing to read
      if (file.reader->bytesRead() != file.seenBytes) {
        file.seenBytes = file.reader->bytesRead();
        file.lastGrowth = spec_.now();
        extendFingerprint(file.id, file.fd.get(), file.offset + file.reader->fragmentBytes());
      }
      return true;
    }
    if (r != LineReader::Result::Line) {
      skip(file, r);
    } else if (!handOver(index, line)) {
      return false;
    }
    // A long backlog still stores its position, sees the name and the stop every second.
    if (++lines % 256 == 0 && spec_.now() - lastSecond_ >= kTickPeriod) {
      everySecond();
      if (stop_.raised()) return false;
    }
  }
}

bool Follower::handOver(size_t index, std::string_view text) {
  HeldFile& file = *chain_[index];
  LineRef ref{text, file.offset, file.offset + static_cast<int64_t>(text.size()), this,
              file.number};
  if (spec_.handleLine) {
    try {
      spec_.handleLine(ref);
    } catch (const std::bad_alloc&) {
      Logger::Printf("{}: out of memory for the line at offset {} of {} ({} bytes): dropped",
                     spec_.name, ref.start, file.path, text.size());
    }
  }
  if (refused_) return false;  // the stop came while the event waited: not read
  chain_[index]->offset = ref.end;
  ++lines_;
  return true;
}

void Follower::skip(HeldFile& file, LineReader::Result r) {
  const int64_t length = file.reader->skippedBytes();
  if (r == LineReader::Result::NulRun) {
    Logger::Printf("{}: {} NUL bytes at offset {} of {}: skipped", spec_.name, length, file.offset,
                   file.path);
  } else {
    Logger::Printf(
        "{}: line at offset {} of {} is {} bytes long, over max_line_bytes ({}): skipped",
        spec_.name, file.offset, file.path, length, spec_.maxLineBytes);
  }
  file.offset += length;
  ++lines_;
}

bool Follower::submit(const LineRef& line, Event& event) {
  event.token = tracker_->track(line.file, line.start, line.end);
  bool taken = true;
  try {
    if (spec_.submit) taken = spec_.submit(event, [this] { return keepWaiting(); });
  } catch (...) {
    tracker_->ack(event.token);
    throw;
  }
  if (!taken) {
    // Not handed on: the line is read again at the next start.
    tracker_->ack(event.token);
    refused_ = true;
  }
  return taken;
}

bool Follower::keepWaiting() {
  if (spec_.now() - lastSecond_ >= kTickPeriod) everySecond();
  return !stop_.raised();
}

void Follower::everySecond() {
  lastSecond_ = spec_.now();
  checkName();
  store();
}

// A held file now shorter than what was read of it, or whose first bytes changed, was
// truncated (copy and truncate) and written again: what it holds now is read from 0, as
// a file of its own, while the events of what it held before are still on their way. The
// old content's fragment is handed over as it is. `index` moves on to the file itself when
// its old content is put before it. False when the stop came while that fragment's event
// waited.
bool Follower::checkTruncation(size_t& index) {
  HeldFile& file = *chain_[index];
  if (!file.fd.valid()) return true;
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return true;
  // Shorter than what was read, or refilled past it with other first bytes.
  bool shorter = static_cast<int64_t>(st.st_size) < file.offset + file.reader->fragmentBytes();
  if (!shorter && isSameFile(file.id, file.fd.get(), st)) return true;
  std::string_view fragment;
  LineReader::Result r = file.reader->takeFragment(fragment);
  if (r == LineReader::Result::Overlong || r == LineReader::Result::NulRun) skip(file, r);
  if (r == LineReader::Result::Line && !handOver(index, fragment)) return false;
  auto old = std::make_unique<HeldFile>();
  HeldFile& now = *chain_[index];
  old->number = now.number;
  old->id = now.id;
  old->path = now.path;
  old->offset = now.offset;
  old->modified = now.modified;
  now.number = nextNumber_++;
  now.id = identifyFile(now.fd.get(), st);
  now.offset = 0;
  (void)::lseek(now.fd.get(), 0, SEEK_SET);
  now.reader->reset(now.fd.get());
  now.lastGrowth = spec_.now();
  chain_.insert(chain_.begin() + static_cast<std::ptrdiff_t>(index), std::move(old));
  ++index;
  return true;
}

void Follower::checkName() {
  auto since = lastLook_;
  lastLook_ = spec_.wallNow();
  struct stat st {};
  if (::stat(spec_.path.c_str(), &st) != 0) return;  // missing for a moment, perhaps
  size_t open = 0;
  for (const auto& file : chain_) {
    if (!file->fd.valid()) continue;
    if (file->id.sameInode(st)) return;
    ++open;
  }
  if (open >= spec_.maxFiles) {
    logOnce(fmt::format("{}: {} rotated files are held, {} is not followed until one is done",
                        spec_.name, open, spec_.path));
    return;
  }
  std::string error;
  struct stat opened {};
  int openErrno = 0;
  UniqueFd fd = openRegular(spec_.path, opened, error, &openErrno);
  if (!fd.valid()) {
    // Gone again between the look and the open: the next second looks again.
    if (openErrno != ENOENT) logReopenFailure(error);
    return;
  }
  for (const auto& file : chain_) {
    if (file->fd.valid() && file->id.sameInode(opened)) return;  // renamed back meanwhile
  }
  lastLogged_.clear();
  // The file rotated away gets its quiet period from now: its writer may not have
  // reopened yet.
  if (!chain_.empty()) chain_.back()->lastGrowth = spec_.now();
  noteName();
  adoptMissed(opened, since);
  adopt(std::move(fd), opened, spec_.path, 0);
}

// Files rotated in and out between two looks at the name (quick rotations, or several
// while the source waited) were never under it when it was looked at: they are the
// related files beside it that were never held and were written to since the last look.
void Follower::adoptMissed(const struct stat& next, std::chrono::system_clock::time_point since) {
  std::vector<std::string> dirs{dirName(spec_.path)};
  if (std::string resolved = resolvedName(); dirName(resolved) != dirs[0]) {
    dirs.push_back(dirName(resolved));
  }
  struct stat after {};
  after.st_mtim.tv_sec = std::chrono::system_clock::to_time_t(since) - 1;  // coarse stamps
  std::vector<std::pair<std::string, struct stat>> missed;
  for (const std::string& dir : dirs) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
    if (!d) continue;
    while (struct dirent* entry = ::readdir(d.get())) {
      std::string name = entry->d_name;
      bool related = std::any_of(stems_.begin(), stems_.end(),
                                 [&](const std::string& stem) { return looksRotated(name, stem); });
      if (!related) continue;
      struct stat st {};
      std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      if (st.st_dev == next.st_dev && st.st_ino == next.st_ino) continue;
      if (newerThan(after, st) || wasHeld(path, st)) continue;
      bool listed = std::any_of(missed.begin(), missed.end(), [&](const auto& m) {
        return m.second.st_dev == st.st_dev && m.second.st_ino == st.st_ino;
      });
      if (!listed) missed.emplace_back(path, st);
    }
  }
  std::sort(missed.begin(), missed.end(),
            [](const auto& a, const auto& b) { return newerThan(b.second, a.second); });
  for (const auto& [path, st] : missed) {
    size_t open = std::count_if(chain_.begin(), chain_.end(),
                                [](const auto& file) { return file->fd.valid(); });
    if (open + 1 >= spec_.maxFiles) break;  // room for the file under the name first
    std::string error;
    struct stat opened {};
    UniqueFd fd = openRegular(path, opened, error);
    if (fd.valid()) adopt(std::move(fd), opened, path, 0);
  }
}

// Held in this run: the inode of a file held now, or of one held before with the same
// first bytes (a deleted file's inode is soon given to a new one).
bool Follower::wasHeld(const std::string& path, const struct stat& st) const {
  auto held = newestWithInode(held_, st);
  if (held == held_.rend()) return false;
  bool open = std::any_of(chain_.begin(), chain_.end(), [&](const auto& file) {
    return file->fd.valid() && file->id.sameInode(st);
  });
  if (open) return true;
  std::string error;
  struct stat opened {};
  UniqueFd fd = openRegular(path, opened, error);
  return !fd.valid() || isSameFile(*held, fd.get(), opened);
}

// Rotated files quiet for the quiet period are done with: the fragment they end in is
// handed over as it is, and they are closed. A closed file leaves the chain once its
// events were all accepted.
bool Follower::retire() {
  Clock::time_point now = spec_.now();
  for (size_t i = 0; i + 1 < chain_.size(); ++i) {
    HeldFile& file = *chain_[i];
    if (!file.fd.valid() || now - file.lastGrowth < spec_.quietPeriod) continue;
    std::string_view fragment;
    LineReader::Result r = file.reader->takeFragment(fragment);
    if (r == LineReader::Result::Overlong || r == LineReader::Result::NulRun) skip(file, r);
    if (r == LineReader::Result::Line && !handOver(i, fragment)) return false;
    HeldFile& done = *chain_[i];
    // What it was when last read is what a later look compares with.
    if (auto held = newestWithInode(held_, done.id); held != held_.rend()) *held = done.id;
    done.fd.reset();
    done.reader.reset();
  }
  for (size_t i = 0; i + 1 < chain_.size();) {
    if (!chain_[i]->fd.valid() && tracker_->pending(chain_[i]->number) == 0) {
      chain_.erase(chain_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return true;
}

FilePosition Follower::position() const {
  if (chain_.empty()) return {};
  const HeldFile& oldest = *chain_.front();
  return {tracker_->oldestPending(oldest.number).value_or(oldest.offset), oldest.id,
          oldest.modified, stems_};
}

int64_t Follower::offset() const {
  return chain_.empty() ? 0 : chain_.back()->offset;
}

void Follower::store() {
  if (chain_.empty()) return;
  FilePosition now = position();
  if (spec_.status != nullptr) {
    SourceStatus::Snapshot s;
    s.running = true;
    s.path = chain_.back()->path;
    s.file = chain_.back()->id;
    s.readOffset = chain_.back()->offset;
    s.saved = now;
    s.lines = lines_;
    s.counts = tracker_->counts();
    s.filesHeld = chain_.size();
    for (const auto& file : chain_) {
      struct stat st {};
      if (file->fd.valid() && ::fstat(file->fd.get(), &st) == 0) {
        s.behind += std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - file->offset);
      }
    }
    spec_.status->publish(std::move(s));
  }
  if (spec_.setPosition) spec_.setPosition(now);
}

void Follower::logFailure(const std::string& format, const std::string& error) const {
  try {
    Logger::Write(fmt::format(fmt::runtime(format), error));
  } catch (const fmt::format_error&) {
    Logger::Write(format + ": " + error);  // a malformed format still reports the failure
  }
}

void Follower::logOnce(const std::string& message) {
  if (message == lastLogged_) return;
  lastLogged_ = message;
  Logger::Write(message);
}

void Follower::logReopenFailure(const std::string& error) {
  std::string message;
  try {
    message = fmt::format(fmt::runtime(spec_.reopenFailedFormat), error);
  } catch (const fmt::format_error&) {
    message = spec_.reopenFailedFormat + ": " + error;
  }
  logOnce(message);
}

void FollowLog(const FollowSpec& options, const StopSignal& stop) {
  Follower follower(options, stop);
  if (!follower.open()) return;
  Ticker ticker(Follower::kTickPeriod);
  for (;;) {
    if (stop.waitUntil(ticker.next())) break;
    if (!follower.tick()) break;
    ticker.served(Ticker::Clock::now());
  }
  follower.stop();
}

}  // namespace agent
