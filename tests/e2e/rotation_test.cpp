// Log rotation under load, with the real agent and the real sink on loopback: a writer keeps
// appending numbered lines while the log is rotated by rename and new file (newsyslog and
// syslogd), with the writer reopening at once or only later, and by copy and truncate
// (copytruncate); every line written must arrive.
//
// Copy and truncate loses, for any follower, the lines written between the copy and the
// truncation, and every line not yet read when the truncation came (they are only in the
// copy): the test truncates only after the agent has caught up, with the writer held
// meanwhile. The rotations that used to need care (replacements as large as the old file,
// several rotations during an outage, restarts) are in file_identity_test.cpp.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"

namespace agent::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kLinesPerSecond = 2000;
constexpr auto kStep = milliseconds(10);
// How long a late writer goes on appending to the renamed file, with no file under the name:
// longer than the follower's period, so that it reads the renamed file through a check.
constexpr auto kLateReopen = milliseconds(1500);
// A file holds this much before it is rotated: far more than its replacement gets in the
// second before the follower's next check.
constexpr auto kBetweenRotations = seconds(3);
constexpr auto kCatchUpTimeout = seconds(30);
constexpr auto kDeliveryTimeout = seconds(90);
// The numbers a test may write; well above what it does.
constexpr int64_t kSequenceRoom = 1000000;

int openForAppend(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// Appends numbered lines to the log at a steady rate, as syslogd would, and rotates the log
// between two of its writes.
class LogWriter {
 public:
  explicit LogWriter(std::string path)
      : path_(std::move(path)),
        fd_(openForAppend(path_)),
        thread_([this](std::stop_token stop) { run(stop); }) {}

  ~LogWriter() { stop(); }

  // Ends the writing; returns how many lines were written: numbers [0, n).
  int64_t stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return next_;
  }

  // newsyslog: the file is renamed away; the writer goes on appending to it until reopen().
  void renameAway(const std::string& to) {
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::rename(path_.c_str(), to.c_str()), 0) << path_ << ": " << errno;
  }

  // syslogd on the rotation signal: creates the file anew and goes on there. Returns the new
  // file's first number.
  int64_t reopen() {
    std::lock_guard lock(mu_);
    ::close(fd_);
    fd_ = openForAppend(path_);
    EXPECT_GE(fd_, 0) << path_ << ": " << errno;
    return next_;
  }

  // copytruncate, with the writer held until `caughtUp` (given the count of lines written)
  // has returned true. Returns the first number written after the truncation, or -1 when
  // `caughtUp` gave up.
  int64_t copyTruncate(const std::string& copy,
                       const std::function<bool(int64_t written)>& caughtUp) {
    std::lock_guard lock(mu_);
    if (!caughtUp(next_)) return -1;
    std::filesystem::copy_file(path_, copy);
    EXPECT_EQ(::truncate(path_.c_str(), 0), 0) << path_ << ": " << errno;
    return next_;
  }

 private:
  void run(std::stop_token stop) {
    const int64_t perStep = kLinesPerSecond * kStep.count() / 1000;
    for (auto next = Clock::now(); !stop.stop_requested();) {
      {
        std::lock_guard lock(mu_);
        writeLines(perStep);
      }
      // After a hold, go on at the same pace rather than catch up in a burst.
      next = std::max(next + kStep, Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  // Whole lines, appended with one write each time.
  void writeLines(int64_t n) {
    const std::string text = numberedFilterLogLines(next_, next_ + n);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t put = ::write(fd_, rest.data(), rest.size());
      if (put < 0 && errno == EINTR) continue;
      ASSERT_GT(put, 0) << path_ << ": " << errno;
      rest.remove_prefix(static_cast<size_t>(put));
    }
    next_ += n;
  }

  const std::string path_;
  std::mutex mu_;  // held for every write and every rotation
  int fd_;
  int64_t next_ = 0;
  std::jthread thread_;  // last: it uses everything above
};

enum class Rotation {
  kRename,            // the writer moves to the new file at once
  kRenameLateWriter,  // ... only after a while
  kCopyTruncate,
};

TEST(LogRotation, EveryLineArrivesAcrossRenamesAndTruncationsUnderLoad) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  DeliveredSequences delivered(sink->outPath(), kSequenceRoom);
  LogWriter writer(setup.log);

  const Rotation plan[] = {Rotation::kRename,       Rotation::kRenameLateWriter,
                           Rotation::kCopyTruncate, Rotation::kRename,
                           Rotation::kCopyTruncate, Rotation::kRenameLateWriter};
  int index = 0;
  for (Rotation rotation : plan) {
    ++index;
    std::this_thread::sleep_for(kBetweenRotations);
    const std::string old = fmt::format("{}.{}", setup.log, index);
    int64_t first = -1;
    if (rotation == Rotation::kCopyTruncate) {
      first = writer.copyTruncate(
          old, [&](int64_t written) { return delivered.waitForFirst(written, kCatchUpTimeout); });
      ASSERT_GE(first, 0) << "the agent did not catch up before truncation " << index << ": "
                          << delivered.describeMissing(delivered.distinct() + 1) << "\n"
                          << agent->output();
    } else {
      writer.renameAway(old);
      if (rotation == Rotation::kRenameLateWriter) std::this_thread::sleep_for(kLateReopen);
      first = writer.reopen();
    }
    // The agent reads the new file, so the next rotation is one per switch.
    ASSERT_TRUE(delivered.waitForFirst(first + 1, kCatchUpTimeout))
        << "rotation " << index << ": " << delivered.describeMissing(first + 1) << "\n"
        << agent->output();
  }
  std::this_thread::sleep_for(kBetweenRotations);
  const int64_t written = writer.stop();

  EXPECT_TRUE(delivered.waitForFirst(written, kDeliveryTimeout))
      << delivered.describeMissing(written);
  EXPECT_EQ(delivered.unnumbered(), 0);
  std::cout << fmt::format("{} lines written, {} events received\n", written, delivered.events());
  EXPECT_EQ(agent->countLines("filterlog:"), 0u) << agent->output();
  expectCleanStop(*agent);
}

// The renamed file still holds lines the agent has not read when the sink stops accepting:
// the agent reads it to its end and switches only once all of it was accepted.
TEST(LogRotation, RenameDuringAnOutageLosesNothing) {
  constexpr int64_t kBacklog = 20000;
  auto sink = startSink({"--refuse", "503"});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, kBacklog));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", seconds(30))) << agent->output();

  ASSERT_EQ(std::rename(setup.log.c_str(), (setup.log + ".1").c_str()), 0);
  writeFile(setup.log, "");
  std::this_thread::sleep_for(seconds(2));
  writeFile(setup.log, numberedFilterLogLines(kBacklog, kBacklog + 4000), true);
  std::this_thread::sleep_for(seconds(2));
  ASSERT_FALSE(sink->accept());
  writeFile(setup.log, numberedFilterLogLines(kBacklog + 4000, kBacklog + 6000), true);

  DeliveredSequences delivered(sink->outPath(), kBacklog + 6000);
  EXPECT_TRUE(delivered.waitForAll(kDeliveryTimeout)) << delivered.describeMissing(kBacklog + 6000);
  EXPECT_EQ(delivered.unnumbered(), 0);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
