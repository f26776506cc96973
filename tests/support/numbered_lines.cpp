/*
 * Makes log lines that carry a sequence number and checks which of them came out at the sink. The
 * number written after ",lbl" is found again in each recorded event line, and DeliveredSequences
 * marks it in a bitmap as the output file grows. The waits poll refresh(), which does all the
 * reading; the queries only look at what it has gathered so far.
 */
#include "support/numbered_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace agent::testing {

namespace {

constexpr std::string_view kLabel = ",lbl";

// The number after the first ",lbl" of an event line, or -1.
int64_t sequenceOf(std::string_view line) {
  size_t at = line.find(kLabel);
  if (at == std::string_view::npos) return -1;
  const char* first = line.data() + at + kLabel.size();
  int64_t seq = -1;
  auto [end, ec] = std::from_chars(first, line.data() + line.size(), seq);
  // Digits end at the first other character, so ",lbl17,vtnet0" gives 17. No digits, or a number
  // too large for int64_t, counts as no number.
  if (ec != std::errc() || end == first) return -1;
  return seq;
}

}  // namespace

// Only the label varies, so expectWholeLines can rebuild a line from its number alone and compare
// every byte.
std::string numberedFilterLogLine(int64_t seq) {
  return fmt::format(
      "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
      "96,,,lbl{},vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
      "4242,22,0,S,1000,,1460,,mss\n",
      seq);
}

std::string numberedAlertLine(int64_t seq) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T13:46:00+0000","event_type":"alert","src_ip":"198.51.100.9",)"
      R"("src_port":40000,"dest_ip":"192.0.2.10","dest_port":22,"proto":"TCP",)"
      R"("alert":{{"action":"blocked","signature_id":{},"rev":1,"signature":"probe {}",)"
      R"("severity":3}}}})"
      "\n",
      seq, seq);
}

std::string numberedFilterLogLines(int64_t from, int64_t to) {
  std::string text;
  for (int64_t seq = from; seq < to; ++seq) text += numberedFilterLogLine(seq);
  return text;
}

// expected must not be negative, as it becomes the size of the bitmap.
DeliveredSequences::DeliveredSequences(std::string path, int64_t expected)
    : path_(std::move(path)), expected_(expected), seen_(static_cast<size_t>(expected), false) {}

int64_t DeliveredSequences::refresh() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return distinct_;  // the sink has recorded nothing yet
  char buf[1 << 16];
  for (;;) {
    // The file is opened anew on each call, so the position is kept in readOffset_ and not in the
    // descriptor.
    ssize_t got = ::pread(fd, buf, sizeof buf, readOffset_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    readOffset_ += got;
    partial_.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    // Only lines ended by a newline are counted. With "a\nb" in partial_, "a" is handled and "b"
    // stays until a later read completes it.
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
      ++events_;
      int64_t seq = sequenceOf(std::string_view(partial_).substr(start, nl - start));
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
    size_t at = raw.find(",lbl");
    int64_t seq = at == std::string::npos ? -1 : std::atoll(raw.c_str() + at + 4);
    // A line cut at either end, or inside its number, differs from the whole line rebuilt from the
    // number read. No events at all passes.
    if (seq < 0 || raw != numberedFilterLogLine(seq)) {
      ++torn;
      example = raw;
    }
  }
  EXPECT_EQ(torn, 0u) << "for example: " << example;
}

}  // namespace agent::testing
