// How often the state file is written, end to end with the built agent and the ingest sink:
// steady lines to both sources, each write of the file counted exactly as the rename onto its
// name (inotify), whatever the machine's speed. While only offsets move it is written at most
// once an interval for both sources together; the offsets it saves still reach the files'
// ends while the agent runs, and at the stop.
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Counts the files renamed onto `name` in `dir` since it was made.
class RenameCounter {
 public:
  RenameCounter(const std::string& dir, std::string name) : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0) << std::strerror(errno);
    // Creations watched too: inotify folds an event into the one queued before it when they
    // are alike, and each save creates its temporary file between two renames.
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE), 0)
        << std::strerror(errno);
  }
  ~RenameCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RenameCounter(const RenameCounter&) = delete;
  RenameCounter& operator=(const RenameCounter&) = delete;

  // Reads what has come; the count so far. A full queue would lose events: said, not hidden.
  int count() {
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + i);
        EXPECT_EQ(e->mask & IN_Q_OVERFLOW, 0u);
        if ((e->mask & IN_MOVED_TO) != 0 && e->len > 0 && name_ == e->name) ++renames_;
        i += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
    return renames_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int renames_ = 0;
};

TEST(StateWrites, OffsetsAreSavedOnceAnIntervalForBothSources) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir eveDir;
  const std::string eve = eveDir.file("eve.json");
  writeFile(eve, "");
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .extraMembers = fmt::format(R"("suricata_eve_path": "{}")", eve)});
  writeFile(setup.state, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");
  RenameCounter writes(setup.dir.path().string(), "state.json");
  const auto started = std::chrono::steady_clock::now();
  auto agent = setup.start();
  ASSERT_TRUE(agent);

  // 20 lines a second to each source for 15 s.
  constexpr int64_t kLines = 300;
  DeliveredSequences delivered(sink->outPath(), kLines);
  for (int64_t n = 0; n < kLines; ++n) {
    writeFile(setup.log, numberedFilterLogLine(n), true);
    writeFile(eve, numberedAlertLine(n), true);
    std::this_thread::sleep_until(started + milliseconds(50 * (n + 1)));
  }
  EXPECT_TRUE(delivered.waitForAll(seconds(30))) << delivered.describeMissing(kLines);
  // The offsets on disk lag, and catch up without a stop.
  const SavedOffsets ends{fileSize(setup.log), fileSize(eve)};
  EXPECT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state) == ends; }, seconds(20)))
      << agent->output();
  expectCleanStop(*agent);
  const double ran =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(readSavedOffsets(setup.state), ends);

  // While only offsets move, one write every 5 s at most, plus those due at once: each
  // source's first position and its first bytes (both files start empty), each source's
  // stop, and the stop's last save.
  const int bound = static_cast<int>(ran / 5) + 1 + 2 * 2 + 2 + 1;
  const int counted = writes.count();
  EXPECT_LE(counted, bound) << "in " << ran << " s";
  EXPECT_GE(counted, 1);
}

}  // namespace
}  // namespace agent::testing
