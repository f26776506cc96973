#include "common/follow/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace agent {

LineReader::LineReader(int fd, size_t readSize, size_t maxLineBytes)
    : fd_(fd),
      readSize_(std::max<size_t>(readSize, 1)),
      maxLine_(std::max<size_t>(maxLineBytes, 1)) {}

// Ends the line held at [begin_, stop), whose last `newline` bytes are its newline: the line,
// or the overlong one it closes.
LineReader::Found LineReader::endLine(size_t stop, size_t newline, std::string_view& line) {
  if (dropping_) {
    skipped_ = dropped_ + static_cast<int64_t>(stop - begin_);
    dropping_ = false;
    dropped_ = 0;
    begin_ = scan_ = stop;
    return Found::Overlong;
  }
  line = std::string_view(buf_.get() + begin_, stop - begin_);
  begin_ = scan_ = stop;
  if (line.size() - newline > maxLine_) {
    skipped_ = static_cast<int64_t>(line.size());
    return Found::Overlong;
  }
  return Found::Line;
}

LineReader::Found LineReader::next(std::string_view& line) {
  for (;;) {
    if (inRun_) {
      if (passNuls()) {
        inRun_ = false;
        skipped_ = run_;
        run_ = 0;
        return Found::NulRun;
      }
      if (!fill()) return Found::None;
      continue;
    }
    // A line ends at its newline or at a NUL, whichever comes first.
    if (scan_ < nul_) {
      const char* base = buf_.get();
      const void* nl = std::memchr(base + scan_, '\n', nul_ - scan_);
      if (nl != nullptr) {
        size_t stop = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        return endLine(stop, 1, line);
      }
      scan_ = nul_;
    }
    if (nul_ < end_) {
      // The line so far ends here, without its newline; the run is passed over next.
      inRun_ = true;
      if (dropping_ || nul_ > begin_) return endLine(nul_, 0, line);
      continue;
    }
    if (dropping_ || end_ - begin_ > maxLine_) drop();
    if (!fill()) return Found::None;
  }
}

void LineReader::drop() {
  dropping_ = true;
  dropped_ += static_cast<int64_t>(end_ - begin_);
  begin_ = scan_ = nul_ = end_;
}

size_t LineReader::findNul(size_t from) const {
  if (from >= end_) return end_;
  const void* nul = std::memchr(buf_.get() + from, '\0', end_ - from);
  return nul == nullptr ? end_ : static_cast<size_t>(static_cast<const char*>(nul) - buf_.get());
}

bool LineReader::passNuls() {
  const char* base = buf_.get();
  size_t p = begin_;
  // A word at a time: a crash can leave many mebibytes of zeros.
  for (uint64_t word = 0; p + sizeof word <= end_; p += sizeof word) {
    std::memcpy(&word, base + p, sizeof word);
    if (word != 0) break;
  }
  while (p < end_ && base[p] == '\0') ++p;
  run_ += static_cast<int64_t>(p - begin_);
  begin_ = scan_ = p;
  nul_ = findNul(p);
  return p < end_;
}

LineReader::Found LineReader::takeFragment(std::string_view& line) {
  if (inRun_) {
    passNuls();
    inRun_ = false;
    skipped_ = run_;
    run_ = 0;
    return Found::NulRun;
  }
  if (dropping_) {
    drop();
    skipped_ = dropped_;
    dropping_ = false;
    dropped_ = 0;
    return Found::Overlong;
  }
  if (begin_ == end_) return Found::None;
  line = std::string_view(buf_.get() + begin_, end_ - begin_);
  begin_ = scan_ = nul_ = end_;
  return Found::Line;
}

void LineReader::reset(int fd) {
  fd_ = fd;
  refused_ = false;
  begin_ = scan_ = nul_ = end_ = 0;
  dropping_ = false;
  dropped_ = 0;
  inRun_ = false;
  run_ = 0;
  release();
}

void LineReader::release() {
  const size_t held = end_ - begin_;
  if (held == 0) {
    buf_.reset();
    capacity_ = begin_ = scan_ = nul_ = end_ = 0;
  } else if (held < capacity_) {
    reallocate(held);
  }
}

bool LineReader::fill() {
  size_t held = end_ - begin_;
  if (capacity_ < readSize_) {
    reallocate(std::max(readSize_, 2 * held));  // released, or not taken yet
  } else if (capacity_ > 2 * readSize_ && held <= readSize_ / 2) {
    // A long line made the buffer grow; give the memory back now that it has gone.
    reallocate(readSize_);
  } else if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, held);
    scan_ -= begin_;
    nul_ -= begin_;
    end_ = held;
    begin_ = 0;
  } else if (end_ == capacity_) {
    reallocate(capacity_ * 2);  // one line longer than the buffer
  }
  refused_ = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.get() + end_, capacity_ - end_);
    if (n > 0) {
      const size_t before = end_;
      end_ += static_cast<size_t>(n);
      if (check_ && !check_()) {
        end_ = before;
        (void)::lseek(fd_, -static_cast<off_t>(n), SEEK_CUR);
        refused_ = true;
        return false;
      }
      if (nul_ == before) nul_ = findNul(before);
      bytesRead_ += static_cast<uint64_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void LineReader::reallocate(size_t capacity) {
  size_t held = end_ - begin_;
  std::unique_ptr<char[]> buf(new char[capacity]);
  if (held > 0) std::memcpy(buf.get(), buf_.get() + begin_, held);
  buf_ = std::move(buf);
  capacity_ = capacity;
  scan_ -= begin_;
  nul_ -= begin_;
  end_ = held;
  begin_ = 0;
}

}  // namespace agent
