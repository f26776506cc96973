#include "support/numbered_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "lines/numbering.h"

namespace agent::testing {

// expected must not be negative, as it becomes the size of the bitmap.
DeliveredSequences::DeliveredSequences(std::string path, int64_t expected)
    : path_(std::move(path)), expected_(expected), seen_(static_cast<size_t>(expected), false) {}

int64_t DeliveredSequences::refresh() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return distinct_;  // the sink has recorded nothing yet
  char buf[1 << 16];
  for (;;) {
    ssize_t got = ::pread(fd, buf, sizeof buf, readOffset_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    readOffset_ += got;
    partial_.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++events_;
      int64_t seq = lines::sequenceAfter(std::string_view(partial_).substr(start, nl - start),
                                         lines::kLabelMarker);
      if (seq < 0 || seq >= expected_) {
        ++unnumbered_;
      } else if (!seen_[seq]) {
        seen_[seq] = true;
        ++distinct_;
      }
    }
    partial_.erase(0, start);
  }
  ::close(fd);
  while (firstMissing_ < expected_ && seen_[firstMissing_]) ++firstMissing_;
  return distinct_;
}

// firstMissing_ stops at expected_, so an n above that runs into the timeout. The file is read at
// least once, even with a zero timeout.
bool DeliveredSequences::waitForFirst(int64_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    refresh();
    if (firstMissing_ >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool DeliveredSequences::waitForRange(int64_t from, int64_t to, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Arrived numbers are never unmarked, so seq moves on from where the last round stopped instead
  // of rescanning the range.
  for (int64_t seq = std::max<int64_t>(from, 0);;) {
    refresh();
    while (seq < to && has(seq)) ++seq;
    if (seq >= to) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The limit is on ranges, while the total covers them all: with 3 and 5 to 7 missing and a limit
// of 1 the text is "4 missing: 3, ...".
std::string DeliveredSequences::describeMissing(int64_t below, size_t limit) const {
  std::string text;
  size_t ranges = 0;
  int64_t total = 0;
  for (int64_t seq = 0; seq < below && seq < expected_; ++seq) {
    if (seen_[seq]) continue;
    int64_t last = seq;
    while (last + 1 < below && last + 1 < expected_ && !seen_[last + 1]) ++last;
    total += last - seq + 1;
    if (ranges++ < limit) {
      if (!text.empty()) text += ", ";
      text += last == seq ? fmt::format("{}", seq) : fmt::format("{}-{}", seq, last);
    }
    seq = last;
  }
  if (ranges > limit) text += ", ...";
  return fmt::format("{} missing: {}", total, text.empty() ? "none" : text);
}

void expectWholeLines(const SinkProcess& sink) {
  size_t torn = 0;
  std::string example;
  for (const SinkEvent& e : sink.events()) {
    std::string raw = e.text("FilterlogRaw") + "\n";
    int64_t seq = lines::sequenceAfter(raw, lines::kLabelMarker);
    if (seq < 0 || raw != numberedFilterLogLine(seq)) {
      ++torn;
      example = raw;
    }
  }
  EXPECT_EQ(torn, 0u) << "for example: " << example;
}

}  // namespace agent::testing
