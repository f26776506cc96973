// The follower against a model: random sequences of writes (whole lines, lines in two
// parts, and runs of NUL bytes a power cut leaves, after whole lines or part of one), ticks,
// rotations of every kind (rename with and without a late writer, a symlink re-pointed, copy and
// truncate), outages during which the source waits in Submit while the log rotates or is copied and
// truncated, stops with restarts (some with rotations while stopped, some with the name missing
// until after the start), and a wall clock that steps by hours or days either way, so that files'
// times lie ahead or behind, run against the real follower and a model. A line counts as delivered
// only once its event was acknowledged; a restart drops what was not. Every line written must be
// delivered whole, in order within its file during one run; a restart may deliver again what came
// after the saved position, never lose anything.
#include "common/follow/follower.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/delivery/delivery_tracker.h"
#include "common/follow/source_status.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::writeFile;

class FollowerModel {
 public:
  explicit FollowerModel(uint32_t seed) : rng_(seed) {}

  void run(int steps) {
    current_ = newFile();
    append(current_, "");
    std::filesystem::create_symlink(current_, path_);
    startFollower();
    for (int i = 0; i < steps && !::testing::Test::HasFatalFailure(); ++i) {
      size_t r = pick(20);
      if (std::getenv("MODEL_TRACE")) fprintf(stderr, "step %d action %zu\n", i, r);
      if (r < 6) {
        writeLines(current_);
      } else if (r < 8) {
        writeLate();
      } else if (r < 9) {
        if (pick(3) == 0) {
          crash();
        } else {
          writeHalf();
        }
      } else if (r < 14) {
        tick();
      } else if (r < 17) {
        rotate(false);
      } else if (r < 18) {
        truncate();
      } else if (r < 19) {
        outage_ = 1 + static_cast<int>(pick(3));
      } else if (pick(4) == 0) {
        stepClock();
      } else {
        restart();
      }
    }
    finishHalf();
    outage_ = 0;
    if (!std::filesystem::is_symlink(path_)) std::filesystem::create_symlink(current_, path_);
    for (int i = 0; i < 3; ++i) tick(/*accept=*/true);
    check();
  }

 private:
  using Clock = FollowOptions::Clock;

  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  void startFollower() {
    FollowOptions options;
    options.path = path_;
    options.name = "model";
    options.getPosition = [this] { return saved_; };
    options.setPosition = [this](const FilePosition& p) { saved_ = p; };
    options.handleLine = [this](const LineRef& l) { received(l); };
    options.submit = [this](Event& e, const std::function<bool()>& keepWaiting) {
      unacked_.push_back(e.token);
      unackedText_.push_back(submitting_);
      return blocked(keepWaiting);
    };
    // A tracker per run, as per process: the numbers of files start over.
    tracker_ = std::make_unique<DeliveryTracker>();
    unacked_.clear();
    unackedText_.clear();
    options.tracker = tracker_.get();
    options.now = [this] { return now_; };
    options.wallNow = [this] { return wallNow(); };
    options.maxFiles = 64;  // the model rotates and restarts far more often than a firewall
    options.status = &status_;
    follower_ = std::make_unique<Follower>(options, stop_, /*readSize=*/16);
    follower_->open();
    if (std::getenv("MODEL_TRACE"))
      fprintf(stderr, "  open: held %zu, saved %lld %d\n", status_.snapshot().filesHeld,
              (long long)saved_.offset, (int)saved_.file.has_value());
    order_.clear();
  }

  void received(const LineRef& l) {
    std::string text(l.text);
    auto it = written_.find(text);
    ASSERT_NE(it, written_.end()) << "not a line as written: " << text;
    submitting_ = text;
    auto [file, seq] = it->second;
    auto last = order_.find(file);
    if (last != order_.end()) {
      EXPECT_LT(last->second, seq) << text;
    }
    order_[file] = seq;
    if (std::getenv("MODEL_TRACE")) fprintf(stderr, "  got %s", text.c_str());
    l.submit(Event());
  }

  // Waits in Submit during an outage, while the log goes on and rotates.
  bool blocked(const std::function<bool()>& keepWaiting) {
    if (outage_ == 0 || inOutage_) return true;
    inOutage_ = true;
    while (outage_ > 0) {
      --outage_;
      writeLines(current_);
      if (pick(3) == 0) {
        copyTruncate();
      } else {
        rotate(true);
      }
      now_ += std::chrono::seconds(1);
      EXPECT_TRUE(keepWaiting());
    }
    inOutage_ = false;
    return true;
  }

  std::string line(int file) {
    int seq = ++seq_[file];
    std::string text = "f" + std::to_string(file) + " n" + std::to_string(seq) + " " +
                       std::string(pick(30), 'x') + "\n";
    written_[text] = {file, seq};
    return text;
  }

  // Files get modification times by the model's clock, as the follower orders rotated
  // files by them.
  void append(const std::string& file, const std::string& bytes) {
    writeFile(file, bytes, true);
    modified_[file] = now_;
    time_t secs = std::chrono::system_clock::to_time_t(wallNow());
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  std::chrono::system_clock::time_point wallNow() const {
    return std::chrono::system_clock::from_time_t(1700000000) + wallStep_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_.time_since_epoch());
  }

  // NTP steps the clock: files written from now on get times hours or days away.
  void stepClock() {
    static constexpr std::chrono::hours kSteps[] = {std::chrono::hours(3), -std::chrono::hours(3),
                                                    std::chrono::hours(72),
                                                    -std::chrono::hours(72)};
    wallStep_ += kSteps[pick(4)];
  }

  // Copy and truncate while the source waits: what was not read yet is in the copy.
  void copyTruncate() {
    finishHalf();
    // Under a rotation's name, as logrotate's copy is.
    std::filesystem::copy_file(current_, current_ + "." + std::to_string(100000 + ++copies_));
    fileNumber_[current_] = ++files_;
    std::filesystem::resize_file(current_, 0);
    append(current_, "");
  }

  void writeLines(const std::string& file) {
    finishHalf();  // one writer: its line in progress ends first
    std::string bytes;
    for (size_t n = 1 + pick(5); n > 0; --n) bytes += line(fileNumber_[file]);
    if (std::getenv("MODEL_TRACE")) fprintf(stderr, "  write %s: %s", file.c_str(), bytes.c_str());
    append(file, bytes);
  }

  // A writer still appending to the file rotated away, until it reopens.
  void writeLate() {
    if (lateFile_.empty()) return writeLines(current_);
    writeLines(lateFile_);
    lateWrittenAt_ = now_;
  }

  // A line caught half written; its end comes before anything replaces its file.
  void writeHalf() {
    finishHalf();
    half_ = line(fileNumber_[current_]);
    halfFile_ = current_;
    append(current_, half_.substr(0, half_.size() / 2));
  }

  // A power cut: the writer's last blocks read back as NUL bytes, sometimes after part of
  // a line. The part is delivered as it is, and the line after the run whole.
  void crash() {
    finishHalf();
    std::string bytes;
    if (pick(2) == 0) {
      const int file = fileNumber_[current_];
      std::string text = line(file);
      auto where = written_[text];
      written_.erase(text);
      // Cut past its "fF nN " tag: two lines' parts must never read the same.
      const size_t tagEnd = text.find(' ', text.find(' ') + 1) + 1;
      bytes = text.substr(0, std::max(text.size() / 2, tagEnd));
      written_[bytes] = where;
    }
    bytes.append(1 + pick(100), '\0');
    append(current_, bytes);
  }

  void finishHalf() {
    if (half_.empty()) return;
    append(halfFile_, half_.substr(half_.size() / 2));
    half_.clear();
  }

  std::string newFile() {
    // The day layout's names, a day for each file.
    ++files_;
    const int n = files_ - 1;
    std::string name = dir_.file(
        fmt::format("filter_{:04}{:02}{:02}.log", 2026 + n / 336, 1 + n / 28 % 12, 1 + n % 28));
    fileNumber_[name] = files_;
    return name;
  }

  void rotate(bool quietly) {
    finishHalf();
    now_ += std::chrono::seconds(2);  // no firewall rotates its logs more often
    std::string next = newFile();
    append(next, "");
    std::string old;
    if (pick(2) == 0) {  // the per-day layout: the symlink is re-pointed
      std::filesystem::create_symlink(next, path_ + ".new");
      std::filesystem::rename(path_ + ".new", path_);
      old = current_;
      current_ = next;
    } else {  // renamed away, and a new file made under the name's target
      old = current_ + "." + std::to_string(files_);
      std::filesystem::rename(current_, old);
      fileNumber_[old] = fileNumber_[current_];
      modified_[old] = modified_[current_];
      std::filesystem::rename(next, current_);
      fileNumber_[current_] = files_;
    }
    lateFile_ = pick(2) == 0 ? old : "";
    // Seen while stopped, a rotated file is as quiet as its last write says.
    lateWrittenAt_ = follower_ ? now_ : modified_[old];
    if (std::getenv("MODEL_TRACE"))
      fprintf(stderr, "  rotate: old %s current %s late %s\n", old.c_str(), current_.c_str(),
              lateFile_.c_str());
    if (!quietly) tick();
  }

  // Copy and truncate after a tick; what was read but not yet accepted is in the copy.
  void truncate() {
    finishHalf();
    tick();
    if (::testing::Test::HasFatalFailure()) return;
    copyTruncate();
  }

  void restart() {
    finishHalf();
    follower_->finish();
    follower_.reset();
    lateFile_.clear();  // the writer has moved on meanwhile
    now_ += std::chrono::seconds(1);
    if (pick(2) == 0) rotate(true);  // rotated while stopped
    // The link is re-made just after the start (or a boot before its job ran).
    bool missing = pick(4) == 0;
    if (missing) std::filesystem::remove(path_);
    startFollower();
    if (missing) {
      tick();
      writeLines(current_);
      if (!std::filesystem::is_symlink(path_)) std::filesystem::create_symlink(current_, path_);
    }
  }

  void tick(bool accept = false) {
    auto step = std::chrono::seconds(pick(3) == 0 ? 6 : 1);
    // A rotated file is closed once quiet: a late writer stops before that.
    if (now_ + step - lateWrittenAt_ >= std::chrono::seconds(4)) lateFile_.clear();
    now_ += step;
    ASSERT_TRUE(follower_->tick());
    if (std::getenv("MODEL_TRACE"))
      fprintf(stderr, "  tick: held %zu, saved %lld\n", status_.snapshot().filesHeld,
              (long long)saved_.offset);
    if (accept || pick(4) != 0) {  // the server accepts what it has
      tracker_->ack(unacked_);
      delivered_.insert(unackedText_.begin(), unackedText_.end());
      unacked_.clear();
      unackedText_.clear();
    }
  }

  void check() {
    ASSERT_FALSE(written_.empty()) << "the case wrote no line: it shows nothing";
    std::vector<std::string> missing;
    for (const auto& [text, where] : written_) {
      if (!delivered_.count(text)) missing.push_back(text);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " lines missing, the first: "
                                 << (missing.empty() ? "" : missing.front());
  }

  std::mt19937 rng_;
  TempDir dir_;
  std::string path_ = dir_.file("latest.log");
  std::string current_;  // where the writer appends: the symlink's target
  std::string lateFile_;
  Clock::time_point lateWrittenAt_{};
  std::string half_;
  std::string halfFile_;
  std::map<std::string, int> fileNumber_;
  std::map<std::string, Clock::time_point> modified_;
  std::map<int, int> seq_;
  int files_ = 0;
  int copies_ = 0;
  int outage_ = 0;
  std::chrono::system_clock::duration wallStep_{};
  std::string submitting_;  // the line whose event is being submitted
  bool inOutage_ = false;

  std::map<std::string, std::pair<int, int>> written_;
  std::set<std::string> delivered_;
  std::map<int, int> order_;

  std::unique_ptr<DeliveryTracker> tracker_;
  std::vector<DeliveryToken> unacked_;
  std::vector<std::string> unackedText_;
  FilePosition saved_{0, std::nullopt};
  StopSignal stop_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
  SourceStatus status_;
  std::unique_ptr<Follower> follower_;
};

// Each case is a seed. MODEL_SEED picks the first of the cases run (1 when unset), so that
// a failing seed is run again first, with MODEL_TRACE=1 to see its steps; the run stops at
// the first failing case.
TEST(FollowerModelTest, EveryLineWrittenIsDeliveredWholeAndNoneIsLost) {
  constexpr uint32_t kCases = 200;
  uint32_t first = 1;
  if (const char* text = std::getenv("MODEL_SEED")) {
    const char* end = text + std::strlen(text);
    auto [stop, error] = std::from_chars(text, end, first);
    ASSERT_TRUE(error == std::errc() && stop == end && *text != '\0' &&
                first <= std::numeric_limits<uint32_t>::max() - kCases)
        << "MODEL_SEED=" << text << " is no seed: a number below 2^32 - " << kCases;
  }
  for (uint32_t seed = first; seed < first + kCases; ++seed) {
    SCOPED_TRACE(seed);
    FollowerModel(seed).run(200);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace agent
