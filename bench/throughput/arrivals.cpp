/*
 * Tallies numbered events from a growing file: refresh() reads on from the stored offset, cuts the
 * bytes at newlines and hands each finished line to line(), which updates the counters that the
 * accessors subtract from one another.
 */
#include "throughput/arrivals.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "lines/numbering.h"

namespace agent::bench {

Arrivals::Arrivals(std::string path, int64_t expected)
    : path_(std::move(path)), expected_(expected), seen_(static_cast<size_t>(expected)) {}

void Arrivals::noteTimes() {
  // Call this before the first refresh(): line() records times only while this vector is
  // non-empty, and assigning wipes earlier ones.
  firstSeen_.assign(static_cast<size_t>(expected_), Clock::time_point{});
}

void Arrivals::refresh() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char>& buf = buf_;
  buf.resize(size_t{4} << 20);
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset_));
    if (n <= 0) break;
    now_ = Clock::now();  // the lines read arrived before this
    offset_ += n;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      if (buf[i] != '\n') continue;
      partial_.append(buf.data() + start, i - start);
      line(partial_);
      partial_.clear();
      start = i + 1;
    }
    // A tail without its newline waits for the next read: "ab" now and "c\n" later reach line() as
    // "abc".
    partial_.append(buf.data() + start, static_cast<size_t>(n) - start);
  }
  ::close(fd);
}

void Arrivals::line(std::string_view text) {
  ++events_;
  const int64_t seq = lines::sequenceAfter(text, lines::kBenchMarker);
  if (seq < 0 || seq >= expected_) {
    ++unnumbered_;
    return;
  }
  if (!seen_[static_cast<size_t>(seq)]) {
    seen_[static_cast<size_t>(seq)] = true;
    ++distinct_;
    if (!firstSeen_.empty()) firstSeen_[static_cast<size_t>(seq)] = now_;
  }
}

}  // namespace agent::bench
