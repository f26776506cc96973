#include "common/follower.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::writeFile;
using Lines = std::vector<std::string>;
using Offsets = std::vector<int64_t>;

// Drives a Follower tick by tick on real files and records what it hands over and stores.
class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::SetSink([this](std::string_view line) {
      // Drop the "YYYY/MM/DD HH:MM:SS " prefix and the newline.
      logged.emplace_back(line.substr(20, line.size() - 21));
    });
    writeFile(path, "");
  }
  void TearDown() override { Logger::SetSink({}); }

  FollowSpec options() {
    FollowSpec s;
    s.path = path;
    s.getOffset = [this] {
      ++getCalls;
      return saved;
    };
    s.setOffset = [this](int64_t offset) {
      stored.push_back(offset);
      if (onStore) onStore(stored.size());
    };
    s.handleLine = [this](const LineRef& line) {
      lines.emplace_back(line.text);
      if (onLine) onLine(line);
    };
    s.openFailedFormat = "test: {} (open)";
    s.reopenFailedFormat = "test: reopening after rotation: {}";
    s.tracker = tracker;
    return s;
  }

  // A follower opened on path; the test owns it.
  std::unique_ptr<Follower> start(size_t readSize = LineReader::kDefaultReadSize) {
    auto f = std::make_unique<Follower>(options(), stop, readSize);
    EXPECT_TRUE(f->open());
    return f;
  }

  void rotate(const std::string& replacement) {
    std::filesystem::rename(path, path + ".1");
    writeFile(path, replacement);
  }

  TempDir dir;
  std::string path = dir.file("log");
  int64_t saved = 0;
  int getCalls = 0;
  Offsets stored;
  Lines lines;
  Lines logged;
  StopSignal stop;
  DeliveryTracker* tracker = nullptr;
  std::function<void(size_t storeCount)> onStore;
  std::function<void(const LineRef&)> onLine;
};

TEST_F(FollowerTest, NoSavedPositionStartsAtTheEndOfTheFile) {
  writeFile(path, std::string(999, 'x') + "\n");
  saved = -1;
  auto f = start();
  EXPECT_EQ(getCalls, 1);
  f->stop();  // before the first tick
  EXPECT_EQ(stored, Offsets{1000});

  writeFile(path, "new\n", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, Lines{"new\n"});
  EXPECT_EQ(stored.back(), 1004);
}

TEST_F(FollowerTest, SavedOffsetZeroHandsOverTheWholeFileWithPositions) {
  writeFile(path, "first\n\nsecond\r\n");
  std::vector<std::pair<int64_t, int64_t>> ranges;
  onLine = [&](const LineRef& l) { ranges.emplace_back(l.start, l.end); };
  auto f = start();
  ASSERT_TRUE(f->tick());
  // A blank line is one byte; a carriage return stays with its line.
  EXPECT_EQ(lines, (Lines{"first\n", "\n", "second\r\n"}));
  EXPECT_EQ(ranges, (std::vector<std::pair<int64_t, int64_t>>{{0, 6}, {6, 7}, {7, 15}}));
  EXPECT_EQ(stored, Offsets{15});
}

TEST_F(FollowerTest, SavedOffsetBeyondTheEndReopensAndStartsOver) {
  writeFile(path, "a\nb\n");
  saved = 5000;
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(stored, (Offsets{5000, 5000}));  // after the drain, and before the switch
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a\n", "b\n"}));
  EXPECT_EQ(stored.back(), 4);
}

TEST_F(FollowerTest, HalfWrittenLineWaitsForItsNewline) {
  writeFile(path, "abc\nde");
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, Lines{"abc\n"});
  EXPECT_EQ(stored, Offsets{4});  // the fragment is not counted
  f->stop();
  EXPECT_EQ(stored.back(), 4);  // nor at a stop

  writeFile(path, "f", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.size(), 1u);
  writeFile(path, "g\n", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"abc\n", "defg\n"}));
  EXPECT_EQ(stored.back(), 9);
}

TEST_F(FollowerTest, LineLongerThanTheBufferArrivesWhole) {
  std::string longLine(10 << 20, 'x');
  longLine += '\n';
  writeFile(path, "short\n" + longLine.substr(0, 3 << 20));
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, longLine.substr(3 << 20) + "after\n", true);
  ASSERT_TRUE(f->tick());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1] == longLine);
  EXPECT_EQ(lines[2], "after\n");
  EXPECT_EQ(stored.back(), static_cast<int64_t>(6 + longLine.size() + 6));
}

TEST_F(FollowerTest, TruncationReopensAndHandsOverTheFragmentAsItIs) {
  writeFile(path, "aaaa\nbb");
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, "c\n");  // truncated in place and written again
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"aaaa\n", "bb"}));
  EXPECT_EQ(stored, (Offsets{5, 5, 7}));
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.back(), "c\n");
  EXPECT_EQ(stored.back(), 2);
}

TEST_F(FollowerTest, RotationDeliversWhatTheOldFileGotUntilTheSwitch) {
  writeFile(path, "one\ntwo\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, "three\npar", true);
  rotate("n1\n");
  // The writer finishes its line in the old file between the drain and the shrink check.
  onStore = [&](size_t n) {
    if (n == 2) writeFile(path + ".1", "t\n", true);
  };
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"one\n", "two\n", "three\n", "part\n"}));
  EXPECT_EQ(stored, (Offsets{8, 14, 19}));
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.back(), "n1\n");
  EXPECT_EQ(stored.back(), 3);
  f->stop();
  EXPECT_EQ(stored.back(), 3);
}

TEST_F(FollowerTest, ReplacementNotSmallerThanTheOffsetIsNotNoticed) {
  for (size_t extra : {0u, 1u}) {  // size equal to the offset, and larger
    SCOPED_TRACE(extra);
    writeFile(path, "0123456789\n");
    lines.clear();
    stored.clear();
    auto f = start();
    ASSERT_TRUE(f->tick());
    rotate(std::string(10 + extra, 'n') + "\n");
    ASSERT_TRUE(f->tick());
    writeFile(path, "more\n", true);
    writeFile(path + ".1", "old\n", true);
    ASSERT_TRUE(f->tick());
    EXPECT_EQ(lines, (Lines{"0123456789\n", "old\n"}));  // still the held file
    EXPECT_EQ(stored, (Offsets{11, 11, 15}));
  }
}

TEST_F(FollowerTest, MissingFileAtACheckIsLookedForAgainNextTick) {
  writeFile(path, "a\nb\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  std::filesystem::rename(path, path + ".1");
  writeFile(path + ".1", "c\n", true);
  ASSERT_TRUE(f->tick());  // no file under the name: nothing to compare
  EXPECT_EQ(lines.back(), "c\n");
  EXPECT_EQ(f->offset(), 6);
  writeFile(path, "new\n");
  ASSERT_TRUE(f->tick());
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.back(), "new\n");
  EXPECT_EQ(stored.back(), 4);
}

TEST_F(FollowerTest, FailedReopenLogsOnceAndEndsWithTheLastDrainsOffset) {
  writeFile(path, "aaaa\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, "b\n");
  // The name disappears between the shrink check and the open that follows it.
  onStore = [&](size_t n) {
    if (n == 3) std::filesystem::remove(path);
  };
  EXPECT_FALSE(f->tick());
  EXPECT_EQ(stored, (Offsets{5, 5, 5}));
  EXPECT_EQ(logged,
            Lines{"test: reopening after rotation: open " + path + ": no such file or directory"});
}

TEST_F(FollowerTest, StopRightAfterAReopenStoresZero) {
  writeFile(path, "aaaa\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, "b\n");
  ASSERT_TRUE(f->tick());
  f->stop();
  EXPECT_EQ(stored.back(), 0);
}

TEST_F(FollowerTest, OpenFailureLogsThePlatformErrorAndTouchesNoOffset) {
  std::filesystem::remove(path);
  FollowSpec s = options();
  s.openFailedFormat =
      "filterlog: {} (wrong filterlog_path for your OPNsense version, or does the agent need "
      "root?)";
  Follower f(s, stop);
  EXPECT_FALSE(f.open());
  EXPECT_EQ(logged, Lines{"filterlog: open " + path +
                          ": no such file or directory (wrong filterlog_path for your OPNsense "
                          "version, or does the agent need root?)"});
  EXPECT_EQ(getCalls, 0);
  EXPECT_TRUE(stored.empty());
}

// With delivery tracking: the stored offset never passes a line whose event is unaccepted.
class TrackedFollowerTest : public FollowerTest {
 protected:
  void SetUp() override {
    FollowerTest::SetUp();
    tracker = &deliveries;
    onLine = [this](const LineRef& l) {
      std::lock_guard<std::mutex> lock(mu);
      tokens.push_back(l.track());
    };
  }

  DeliveryTracker deliveries;
  std::mutex mu;
  std::vector<DeliveryToken> tokens;
};

TEST_F(TrackedFollowerTest, PendingEventHoldsTheStoredOffsetBack) {
  writeFile(path, "a\nbb\nccc\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(stored.back(), 0);
  deliveries.ack(tokens[0]);
  deliveries.ack(tokens[2]);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(stored.back(), 2);  // where "bb" starts
  f->stop();
  EXPECT_EQ(stored.back(), 2);
  deliveries.ack(tokens[1]);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(stored.back(), 9);
}

TEST_F(TrackedFollowerTest, RotationHonoursStopWhileWaitingForTheOldFilesEvents) {
  writeFile(path, "a\nbb\nccc\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  deliveries.ack(tokens[0]);
  rotate("n\n");
  stop.raise();
  EXPECT_FALSE(f->tick());
  EXPECT_EQ(stored.back(), 2);
  EXPECT_EQ(lines.size(), 3u);  // nothing of the new file
}

TEST_F(TrackedFollowerTest, RotationSwitchesOnceTheOldFilesEventsAreAccepted) {
  writeFile(path, "a\nbb\nccc\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  rotate("n\n");
  std::vector<size_t> pendingAtStore;
  std::thread sender;
  onStore = [&](size_t n) {
    pendingAtStore.push_back(deliveries.pending());
    if (n == 2) {  // the tick's drain is stored; the batcher's send completes later
      sender = std::thread([&] {
        std::lock_guard<std::mutex> lock(mu);
        deliveries.ack(tokens);
      });
    }
  };
  ASSERT_TRUE(f->tick());
  sender.join();
  EXPECT_EQ(stored, (Offsets{0, 0, 9}));
  EXPECT_EQ(pendingAtStore.back(), 0u);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.back(), "n\n");
  EXPECT_EQ(stored.back(), 0);  // the new file's event is pending
  deliveries.ack(tokens.back());
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(stored.back(), 2);
}

// A model-based test: random sequences of writes, ticks, rotations and truncations run
// against the real follower and a model of what must be delivered: every line written,
// once and in order; a fragment closed off by a replacement counts as a line.
//
// The generator keeps within the follower's design: a replacement or truncation is only
// noticed when the file under the name is smaller than the offset at the check, so it
// happens only once something of the file was read, the new content is smaller than that,
// and a tick follows before it grows further; a truncation destroys what was not read, so
// a tick reads everything first.
class FollowerModel {
 public:
  explicit FollowerModel(uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    writeFile(path_, "");
    FollowSpec options;
    options.path = path_;
    options.getOffset = [] { return int64_t{0}; };
    options.setOffset = [this](int64_t offset) { stored_ = offset; };
    options.handleLine = [this](const LineRef& l) {
      EXPECT_TRUE(l.start == 0 || l.start == lastEnd_) << l.start;
      lastEnd_ = l.end;
      delivered_.emplace_back(l.text);
    };
    StopSignal stop;
    Follower follower(options, stop, /*readSize=*/16);  // small, to exercise the buffer
    ASSERT_TRUE(follower.open());

    for (int i = 0; i < steps; ++i) {
      switch (pick(10)) {
        case 0:
        case 1:
        case 2:
        case 3:
          write(current_, randomBytes());
          break;
        case 4:
        case 5:
        case 6:
          ASSERT_TRUE(follower.tick());
          break;
        case 7:
        case 8:
          rotate(follower);
          break;
        case 9:
          truncate(follower);
          break;
      }
    }
    ASSERT_TRUE(follower.tick());
    ASSERT_TRUE(follower.tick());
    EXPECT_EQ(delivered_, expected_);
    EXPECT_EQ(stored_, completeBytes_);
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string randomBytes() {
    size_t len = pick(8) == 0 ? 100 + pick(3000) : 1 + pick(40);
    std::string s(len, ' ');
    for (char& c : s) {
      size_t r = pick(30);
      c = r < 3 ? '\n' : r == 3 ? '\r' : static_cast<char>('a' + r);
    }
    return s;
  }

  // Appends to the file the follower holds, and to the model.
  void write(const std::string& file, const std::string& bytes) {
    writeFile(file, bytes, true);
    fragment_ += bytes;
    size_t nl;
    while ((nl = fragment_.find('\n')) != std::string::npos) {
      expected_.push_back(fragment_.substr(0, nl + 1));
      completeBytes_ += static_cast<int64_t>(nl + 1);
      fragment_.erase(0, nl + 1);
    }
  }

  // The follower finishes with the old file (its fragment handed over as it is) and
  // starts over with the new content.
  void replaced(const std::string& content) {
    if (!fragment_.empty()) expected_.push_back(fragment_);
    fragment_.clear();
    completeBytes_ = 0;
    current_ = path_;
    write(path_, content);
  }

  std::string smallerContent() {
    std::string s = randomBytes();
    s.resize(std::min<size_t>(s.size(), static_cast<size_t>(completeBytes_ - 1)));
    return pick(3) == 0 ? std::string() : s;
  }

  void rotate(Follower& follower) {
    std::string old = path_ + "." + std::to_string(++rotations_);
    std::filesystem::rename(path_, old);
    current_ = old;
    if (pick(2) == 0) write(old, randomBytes());  // the writer has not switched yet
    if (pick(3) == 0) {
      ASSERT_TRUE(follower.tick());  // no file under the name for a while
    }
    if (completeBytes_ == 0) {
      // Nothing read of it: a replacement could not be told from growth. Put it back.
      std::filesystem::rename(old, path_);
      current_ = path_;
      return;
    }
    std::string content = smallerContent();
    writeFile(path_, "");
    replaced(content);
    ASSERT_TRUE(follower.tick());
  }

  void truncate(Follower& follower) {
    ASSERT_TRUE(follower.tick());  // what is not read by now would be destroyed
    if (completeBytes_ == 0) return;
    writeFile(path_, "");
    replaced(smallerContent());
    ASSERT_TRUE(follower.tick());
  }

  std::mt19937 rng_;
  TempDir dir_;
  std::string path_ = dir_.file("log");
  std::string current_ = path_;
  int rotations_ = 0;

  Lines expected_;
  std::string fragment_;
  int64_t completeBytes_ = 0;

  Lines delivered_;
  int64_t stored_ = -1;
  int64_t lastEnd_ = 0;
};

TEST(FollowerModelTest, EveryLineWrittenIsDeliveredOnceInOrder) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    FollowerModel(seed).run(150);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(FollowLogTest, RunsOnItsOwnTickUntilStopped) {
  TempDir dir;
  std::string path = dir.file("log");
  writeFile(path, "a\nb\n");
  std::mutex mu;
  std::condition_variable cv;
  Lines lines;
  Offsets stored;
  FollowSpec options;
  options.path = path;
  options.getOffset = [] { return int64_t{0}; };
  options.setOffset = [&](int64_t offset) {
    std::lock_guard<std::mutex> lock(mu);
    stored.push_back(offset);
    cv.notify_all();
  };
  options.handleLine = [&](const LineRef& l) {
    std::lock_guard<std::mutex> lock(mu);
    lines.emplace_back(l.text);
  };
  StopSignal stop;
  std::thread runner([&] { FollowLog(options, stop); });
  {
    std::unique_lock<std::mutex> lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !stored.empty(); }));
  }
  stop.raise();
  runner.join();
  EXPECT_EQ(lines, (Lines{"a\n", "b\n"}));
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored.front(), 4);  // the first tick
  EXPECT_EQ(stored.back(), 4);   // the stop
}

}  // namespace
}  // namespace agent
