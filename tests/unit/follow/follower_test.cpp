#include "common/follow/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/base/logger.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::writeFile;
using Lines = std::vector<std::string>;
using Offsets = std::vector<int64_t>;
using Clock = FollowOptions::Clock;
using std::chrono::seconds;

// Drives a Follower tick by tick on real files, with a clock of its own, and records what
// it hands over and stores.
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

  FollowOptions options() {
    FollowOptions s;
    s.path = path;
    s.name = "test";
    s.getPosition = [this] {
      ++getCalls;
      return saved;
    };
    s.setPosition = [this](const FilePosition& p) {
      positions.push_back(p);
      stored.push_back(p.offset);
    };
    s.handleLine = [this](const LineRef& line) {
      lines.emplace_back(line.text);
      if (onLine) onLine(line);
    };
    s.submit = [this](Event& e, const std::function<bool()>& keepWaiting) {
      return onSubmit ? onSubmit(e, keepWaiting) : true;
    };
    s.openFailedFormat = "test: {} (open)";
    s.reopenFailedFormat = "test: reopening after rotation: {}";
    s.tracker = tracker;
    s.status = &status;
    s.now = [this] { return now; };
    return s;
  }

  // Files in the chain (open, or waiting for their events), as the status tells it.
  size_t held() const { return status.snapshot().filesHeld; }

  // A follower opened on path; the test owns it.
  std::unique_ptr<Follower> start(size_t readSize = LineReader::kDefaultReadSize) {
    auto f = std::make_unique<Follower>(custom ? *custom : options(), stop, readSize);
    f->open();
    return f;
  }

  void rotate(const std::string& replacement) {
    std::filesystem::rename(path, path + ".1");
    writeFile(path, replacement);
  }

  // Ticks after the quiet period, so that rotated files are done with.
  void tickQuiet(Follower& f) {
    now += seconds(6);
    ASSERT_TRUE(f.tick());
  }

  TempDir dir;
  std::string path = dir.file("log");
  FilePosition saved{0, std::nullopt};
  int getCalls = 0;
  std::vector<FilePosition> positions;
  Offsets stored;
  Lines lines;
  Lines logged;
  StopSignal stop;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  DeliveryTracker* tracker = nullptr;
  SourceStatus status;
  std::optional<FollowOptions> custom;
  std::function<void(const LineRef&)> onLine;
  std::function<bool(Event&, const std::function<bool()>&)> onSubmit;
};

TEST_F(FollowerTest, NoSavedPositionStartsAtTheLastLineBoundary) {
  struct Case {
    std::string content;
    std::string appended;
    int64_t start;
    Lines handed;
  };
  const std::vector<Case> cases = {
      {std::string(999, 'x') + "\n", "new\n", 1000, {"new\n"}},
      // A line half written at the start is read whole once it ends, never its tail alone.
      {"done\nhalf", " line\n", 5, {"half line\n"}},
      {"no newline yet", "\n", 0, {"no newline yet\n"}},
      {"", "a\n", 0, {"a\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path, c.content);
    saved = {};
    lines.clear();
    stored.clear();
    auto f = start();
    f->finish();  // before the first tick
    EXPECT_EQ(stored, Offsets{c.start});
    writeFile(path, c.appended, true);
    ASSERT_TRUE(f->tick());
    EXPECT_EQ(lines, c.handed);
    EXPECT_EQ(stored.back(), static_cast<int64_t>(c.content.size() + c.appended.size()));
  }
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

TEST_F(FollowerTest, HalfWrittenLineWaitsForItsNewline) {
  writeFile(path, "abc\nde");
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, Lines{"abc\n"});
  EXPECT_EQ(stored, Offsets{4});  // the fragment is not counted
  f->finish();
  EXPECT_EQ(stored.back(), 4);  // nor at a stop

  writeFile(path, "f", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.size(), 1u);
  writeFile(path, "g\n", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"abc\n", "defg\n"}));
  EXPECT_EQ(stored.back(), 9);
}

TEST_F(FollowerTest, LineUpToTheBoundArrivesWholeAcrossReads) {
  custom = options();
  custom->maxLineBytes = 16 << 20;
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

TEST_F(FollowerTest, OverlongLinesAreSkippedWithOneLogLineEach) {
  custom = options();
  custom->maxLineBytes = 1000;
  const std::string huge(5000, 'z');  // an endless line, then the log goes on
  writeFile(path, "a\n" + huge.substr(0, 3000));
  auto f = start(/*readSize=*/256);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(stored.back(), 2);  // the long line is not over yet
  writeFile(path, huge.substr(3000) + "\nb\n" + std::string(1001, 'y') + "\nc\n", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a\n", "b\n", "c\n"}));
  EXPECT_EQ(stored.back(), 2 + 5001 + 2 + 1002 + 2);
  EXPECT_EQ(logged, (Lines{"test: line at offset 2 of " + path +
                               " is 5001 bytes long, over max_line_bytes (1000): skipped",
                           "test: line at offset 5005 of " + path +
                               " is 1002 bytes long, over max_line_bytes (1000): skipped"}));
}

TEST_F(FollowerTest, OutOfMemoryForOneLineDropsThatLineAndGoesOn) {
  writeFile(path, "a\nhuge\nc\n");
  onLine = [](const LineRef& l) {
    if (l.text == "huge\n") throw std::bad_alloc();
  };
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a\n", "huge\n", "c\n"}));
  EXPECT_EQ(stored.back(), 9);
  EXPECT_EQ(logged, Lines{"test: out of memory for the line at offset 2 of " + path +
                          " (5 bytes): dropped"});
}

TEST_F(FollowerTest, TruncationStartsOverAndHandsOverTheFragmentAsItIs) {
  for (bool refilledPastTheOffset : {false, true}) {
    SCOPED_TRACE(refilledPastTheOffset);
    writeFile(path, "aaaa\nbb");
    lines.clear();
    stored.clear();
    auto f = start();
    ASSERT_TRUE(f->tick());
    // Truncated in place and written again (copy and truncate); refilled past what was
    // read before the check, only its first bytes tell.
    const std::string content = refilledPastTheOffset ? "cccccccccc\n" : "c\n";
    writeFile(path, content);
    ASSERT_TRUE(f->tick());
    EXPECT_EQ(lines, (Lines{"aaaa\n", "bb", content}));
    EXPECT_EQ(stored.back(), static_cast<int64_t>(content.size()));
  }
}

// Truncated and written again while an older file was being drained (or while an event of
// it waited for the server): the truncation is seen before the file is read on, so neither
// the new content from the old offset nor its unfinished last line is taken for the old
// content's tail.
TEST_F(FollowerTest, TruncationWhileAnOlderFileIsDrainedIsSeenBeforeReadingOn) {
  writeFile(path, "a1\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  rotate("b1\n");
  ASSERT_TRUE(f->tick());
  writeFile(path + ".1", "a2\n", true);  // a late writer
  onLine = [&](const LineRef& line) {
    if (line.text == "a2\n") writeFile(path, "new1\nhal");
  };
  ASSERT_TRUE(f->tick());
  onLine = nullptr;
  writeFile(path, "f\n", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a1\n", "b1\n", "a2\n", "new1\n", "half\n"}));
}

// Copied and truncated, then written again, in the middle of a drain with no wait for the
// server: the next read of the file sees it, so the bytes it brings are not joined to the
// old content's last line; the old content is finished from the copy.
TEST_F(FollowerTest, TruncationDuringADrainIsSeenAtTheNextRead) {
  std::string old;
  for (int i = 0; i < 12; ++i) old += fmt::format("old-line-{:02}\n", i);
  writeFile(path, old);
  saved = FilePosition{0, std::nullopt};
  auto f = start(/*readSize=*/20);
  std::string fresh;
  for (int i = 0; i < 12; ++i) fresh += fmt::format("NEW-LINE-{:02}\n", i);
  onLine = [&](const LineRef& line) {
    if (line.text != "old-line-02\n") return;
    std::filesystem::copy_file(path, path + ".1");
    writeFile(path, fresh);
  };
  ASSERT_TRUE(f->tick());
  onLine = nullptr;
  ASSERT_TRUE(f->tick());
  Lines want;
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("old-line-{:02}\n", i));
  for (int i = 0; i < 12; ++i) want.push_back(fmt::format("NEW-LINE-{:02}\n", i));
  EXPECT_EQ(lines, want);
}

// A different file under the name is a rotation whatever its size: replaced by a smaller,
// an equal or a larger file, or a symlink re-pointed to the next day's file.
TEST_F(FollowerTest, EveryKindOfReplacementIsNoticed) {
  enum class Kind { Smaller, Equal, Larger, Symlink };
  for (Kind kind : {Kind::Smaller, Kind::Equal, Kind::Larger, Kind::Symlink}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TempDir d;
    path = d.file("latest.log");
    const std::string day1 = d.file("filter_20261215.log");
    const std::string day2 = d.file("filter_20261216.log");
    writeFile(kind == Kind::Symlink ? day1 : path, "0123456789\n");
    if (kind == Kind::Symlink) std::filesystem::create_symlink(day1, path);
    lines.clear();
    auto f = start();
    ASSERT_TRUE(f->tick());
    const std::string next = kind == Kind::Smaller ? "n\n"
                             : kind == Kind::Equal ? "nnnnnnnnnn\n"
                                                   : "nnnnnnnnnnnnnnnnnnnn\n";
    if (kind == Kind::Symlink) {
      writeFile(day2, next);
      std::filesystem::create_symlink(day2, path + ".new");
      std::filesystem::rename(path + ".new", path);
    } else {
      rotate(next);
    }
    ASSERT_TRUE(f->tick());
    ASSERT_TRUE(f->tick());
    EXPECT_EQ(lines, (Lines{"0123456789\n", next}));
    tickQuiet(*f);
    EXPECT_EQ(stored.back(), static_cast<int64_t>(next.size()));
    EXPECT_EQ(held(), 1u);
  }
}

// newsyslog rotating twice between two looks: the file in between was never under the
// name when it was looked at, and is found beside it.
TEST_F(FollowerTest, FileRotatedInAndOutBetweenTwoLooksIsRead) {
  writeFile(path, "a1\n");
  writeFile(dir.file("log.9"), "an old rotation, there before the start\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  std::filesystem::rename(path, path + ".0");
  writeFile(path, "b1\n");
  std::filesystem::rename(path + ".0", path + ".1");
  std::filesystem::rename(path, path + ".0");
  writeFile(path, "c1\n");
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a1\n", "b1\n", "c1\n"}));
}

// A deleted file's inode is soon given to a new file: the inode of a file done with is no
// proof that a file rotated in and out between two looks was read.
TEST_F(FollowerTest, FileRotatedInAndOutWithTheInodeOfAFileDoneWithIsRead) {
  writeFile(path, "a1\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  rotate("b1\n");
  ASSERT_TRUE(f->tick());
  tickQuiet(*f);  // log.1 is done with and closed
  ASSERT_EQ(held(), 1u);
  writeFile(path + ".1", "x1\n");  // its inode, now another file's
  std::filesystem::rename(path, path + ".0");
  writeFile(path, "c1\n");
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a1\n", "b1\n", "x1\n", "c1\n"}));
}

TEST_F(FollowerTest, RotatedFileIsReadUntilQuietThenItsFragmentGoesAsItIs) {
  writeFile(path, "one\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  writeFile(path, "two\npar", true);
  rotate("n1\n");
  ASSERT_TRUE(f->tick());  // both files are held now
  EXPECT_EQ(lines, (Lines{"one\n", "two\n", "n1\n"}));
  EXPECT_EQ(held(), 2u);
  EXPECT_EQ(positions.back().offset, 8);  // still the old file's
  // The writer reopens its file only later (after newsyslog's signal).
  now += seconds(3);
  writeFile(path + ".1", "t\nlate\nunfini", true);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"one\n", "two\n", "n1\n", "part\n", "late\n"}));
  now += seconds(3);
  ASSERT_TRUE(f->tick());  // not quiet yet: 3 s since it grew
  EXPECT_EQ(held(), 2u);
  tickQuiet(*f);
  EXPECT_EQ(lines.back(), "unfini");  // its newline will never come
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(positions.back().offset, 3);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(positions.back().file->key() == FileKey::of(st));
}

TEST_F(FollowerTest, MissingOrUnreadableNameIsLookedForAgainEachTick) {
  writeFile(path, "a\nb\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  std::filesystem::rename(path, path + ".1");
  writeFile(path + ".1", "c\n", true);
  ASSERT_TRUE(f->tick());  // no file under the name: the held one is still read
  EXPECT_EQ(lines.back(), "c\n");
  std::filesystem::create_directory(path);
  ASSERT_TRUE(f->tick());
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(logged, Lines{"test: reopening after rotation: open " + path +
                          ": a directory, not a regular file"});
  std::filesystem::remove(path);
  writeFile(path, "new\n");
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines.back(), "new\n");
  tickQuiet(*f);
  EXPECT_EQ(stored.back(), 4);
}

// Missing at boot, or between a rename and the new file: said once, the source goes on,
// and the file is read from its start once it is there.
TEST_F(FollowerTest, OpenFailureIsSaidOnceAndTheNameIsFollowedOnceThere) {
  std::filesystem::remove(path);
  FollowOptions s = options();
  s.openFailedFormat =
      "filterlog: {} (wrong filterlog_path for your OPNsense version, or does the agent need "
      "root?)";
  struct Case {
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[] {}, "open " + path + ": no such file or directory"},
      {[&] { std::filesystem::create_directory(path); },
       "open " + path + ": a directory, not a regular file"},
      {[&] {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       "open " + path + ": a named pipe, not a regular file"},
  };
  for (const Case& c : cases) {
    c.make();
    logged.clear();
    Follower f(s, stop);
    f.open();
    EXPECT_TRUE(f.tick());
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(logged, Lines{"filterlog: " + c.error +
                            " (wrong filterlog_path for your OPNsense version, or does the agent "
                            "need root?)"});
    EXPECT_TRUE(stored.empty());
    std::filesystem::remove(path);
    writeFile(path, "a\n");
    EXPECT_TRUE(f.tick());
    EXPECT_EQ(lines, Lines{"a\n"});
    EXPECT_EQ(stored.back(), 2);
    lines.clear();
    stored.clear();
    std::filesystem::remove(path);
  }
}

// Restarts: the saved position names its file, and is never applied to another one.
class ResumeTest : public FollowerTest {
 protected:
  // The position a first run stores after reading `content` of the file under the name.
  FilePosition readOnce(const std::string& content) {
    writeFile(path, content);
    saved = {0, std::nullopt};
    auto f = start();
    EXPECT_TRUE(f->tick());
    FilePosition p = positions.back();
    lines.clear();
    positions.clear();
    stored.clear();
    return p;
  }
};

TEST_F(ResumeTest, SameFileResumesAtTheOffset) {
  saved = readOnce("a\nb\n");
  writeFile(path, "c\n", true);
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, Lines{"c\n"});
}

TEST_F(ResumeTest, OffsetPastTheEndOrAnotherFileStartsThatFileOver) {
  struct Case {
    const char* name;
    std::function<void(FilePosition&)> change;
  };
  const std::vector<Case> cases = {
      {"past the end", [](FilePosition& p) { p.offset = int64_t{1} << 62; }},
      {"near the largest offset", [](FilePosition& p) { p.offset = INT64_MAX - 10; }},
      // Truncated and written again while stopped: same inode, other first bytes.
      {"rewritten", [this](FilePosition&) { writeFile(path, "xyzxyz\nnew\n"); }},
      // Written before identities were kept, and past the end of this file.
      {"no identity",
       [](FilePosition& p) {
         p.file.reset();
         p.offset = 999;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saved = readOnce("a\nb\n");
    c.change(saved);
    auto f = start();
    ASSERT_TRUE(f->tick());
    EXPECT_EQ(lines.front(), std::string(c.name) == "rewritten" ? "xyzxyz\n" : "a\n");
  }
}

TEST_F(ResumeTest, SavedFileRotatedWhileStoppedIsFinishedFirst) {
  saved = readOnce("a1\na2\n");
  writeFile(path, "a3\n", true);               // not read before the stop
  std::filesystem::rename(path, path + ".0");  // rotated while stopped
  writeFile(path + ".0", "a4\n", true);        // a late writer
  writeFile(path, "b1\n");                     // the next file ...
  std::filesystem::rename(path, path + ".1");  // ... rotated as well
  ::usleep(10000);                             // later modification times
  writeFile(path + ".1", "b2\n", true);
  ::usleep(10000);
  writeFile(path, "c1\n");                           // now under the name
  writeFile(dir.file("log.2.gz"), "not a log\n");    // neither an archive ...
  writeFile(dir.file("logs-unrelated"), "other\n");  // ... nor another file
  writeFile(dir.file("other.log"), "other\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a3\n", "a4\n", "b1\n", "b2\n", "c1\n"}));
  EXPECT_EQ(positions.back().offset, 12);  // the saved file is still the oldest held
  EXPECT_EQ(logged, (Lines{"test: " + dir.file("log.2.gz") +
                               " is compressed and is not read, nor is any other compressed "
                               "file beside the log",
                           "test: resuming at the saved position: reading " + path +
                               ".0 from offset 6, log.1 from its start, log from its start"}));
}

// The per-day layout given up while the agent was stopped: the day files are no rotations
// of the plain file now under the name, but the names the log had are in the position.
TEST_F(ResumeTest, LayoutChangedWhileStoppedStillFinishesTheDayFiles) {
  const std::string day1 = dir.file("filter_20261215.log");
  const std::string day2 = dir.file("filter_20261216.log");
  writeFile(day1, "a1\n");
  std::filesystem::remove(path);
  std::filesystem::create_symlink(day1, path);
  saved = {0, std::nullopt};
  {
    auto f = start();
    ASSERT_TRUE(f->tick());
    f->finish();
  }
  saved = positions.back();
  EXPECT_EQ(saved.stems, (std::vector<std::string>{"log", "filter.log"}));
  lines.clear();
  writeFile(day1, "a2\n", true);
  ::usleep(10000);
  writeFile(day2, "b1\n");
  std::filesystem::remove(path);
  writeFile(path, "c1\n");  // a plain file again
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a2\n", "b1\n", "c1\n"}));
}

// The file under the name has the saved inode but other first bytes: either the saved
// file was deleted and its inode given to a new file, or it was copied and truncated.
// Either way the files rotated since (the copy among them) are read before it.
TEST_F(ResumeTest, SavedInodeWithOtherContentStillReadsTheFilesRotatedSince) {
  saved = readOnce("a1\na2\n");
  ::usleep(10000);
  writeFile(path + ".0", "a1\na2\na3\n");  // the copy, or the next file rotated
  writeFile(path, "c1\n");                 // the same inode, written again
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a1\n", "a2\n", "a3\n", "c1\n"}));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("is gone"), std::string::npos) << logged[0];
}

// A rotated file with the saved inode but other first bytes was given the deleted saved
// file's inode later: it is no place to resume from, and the files rotated since are read
// in the order their names give, whatever their times say.
TEST_F(ResumeTest, RotatedFileWithTheSavedInodeButOtherContentIsNoPlaceToResume) {
  saved = readOnce("a1\na2\n");
  std::filesystem::rename(path, path + ".1");
  writeFile(path + ".1", "x1\n");  // the inode, with other content
  std::filesystem::last_write_time(
      path + ".1", std::filesystem::file_time_type::clock::now() + std::chrono::seconds(20));
  writeFile(path + ".0", "b1\n");
  writeFile(path, "c1\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"x1\n", "b1\n", "c1\n"}));
}

TEST_F(ResumeTest, SavedFileGoneIsSaidAndTheNameIsReadFromItsStart) {
  saved = readOnce("a1\na2\n");
  std::filesystem::remove(path);
  writeFile(dir.file("keep-inode-busy"), "x\n");
  writeFile(path, "b1\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, Lines{"b1\n"});
  EXPECT_EQ(logged, Lines{"test: the file of the saved position (offset 6) is gone, what it held "
                          "after that offset could not be read; reading " +
                          path + " from its start"});
}

// With delivery tracking: the stored position never passes a line whose event is
// unaccepted, and the source may have to wait in Submit.
class TrackedFollowerTest : public FollowerTest {
 protected:
  void SetUp() override {
    FollowerTest::SetUp();
    tracker = &deliveries;
    onLine = [this](const LineRef& l) {
      Event e;
      if (l.submit(std::move(e))) tokens.push_back(submittedToken);
    };
    onSubmit = [this](Event& e, const std::function<bool()>& keepWaiting) {
      submittedToken = e.token;
      return whileBlocked ? whileBlocked(keepWaiting) : true;
    };
  }

  DeliveryTracker deliveries;
  DeliveryToken submittedToken;
  std::vector<DeliveryToken> tokens;
  std::function<bool(const std::function<bool()>&)> whileBlocked;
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
  f->finish();
  EXPECT_EQ(stored.back(), 2);
  deliveries.ack(tokens[1]);
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(stored.back(), 9);
}

// An outage: the source waits in Submit while the log is rotated twice. Each file is
// opened as it appears, read once there is room, and the position stays with the oldest
// file until its events are accepted.
TEST_F(TrackedFollowerTest, RotationsWhileBlockedInSubmitAreEachKept) {
  writeFile(path, "a1\na2\n");
  auto f = start();
  int calls = 0;
  whileBlocked = [&](const std::function<bool()>& keepWaiting) {
    if (++calls > 1) return true;
    for (const char* next : {"b1\n", "c1\n"}) {
      std::filesystem::rename(path, path + "." + next[0]);
      writeFile(path, next);
      now += seconds(1);
      EXPECT_TRUE(keepWaiting());
    }
    std::filesystem::remove(path + ".b");  // deleted while held: still readable
    return true;
  };
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a1\n", "a2\n", "b1\n", "c1\n"}));
  EXPECT_EQ(held(), 3u);
  tickQuiet(*f);
  EXPECT_EQ(positions.back().offset, 0);  // a1 is not accepted yet
  deliveries.ack(tokens[0]);
  deliveries.ack(tokens[1]);
  tickQuiet(*f);
  EXPECT_EQ(held(), 2u);  // b's events are pending: it waits, closed
  deliveries.ack(tokens);
  tickQuiet(*f);
  EXPECT_EQ(held(), 1u);
  EXPECT_EQ(positions.back().offset, 3);
}

TEST_F(FollowerTest, PastTheBoundOfHeldFilesTheNextWaitsForRoom) {
  custom = options();
  custom->maxFiles = 2;
  writeFile(path, "a\n");
  auto f = start();
  ASSERT_TRUE(f->tick());
  rotate("b\n");
  ASSERT_TRUE(f->tick());
  std::filesystem::rename(path, path + ".2");
  writeFile(path, "c\n");
  ASSERT_TRUE(f->tick());
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a\n", "b\n"}));
  EXPECT_EQ(logged, Lines{"test: 2 files are held open, the most it holds; 1 more wait, the "
                          "oldest " +
                          path + ": each is taken, in order, once a held one is done"});
  tickQuiet(*f);  // the first is done with: room for the next
  ASSERT_TRUE(f->tick());
  EXPECT_EQ(lines, (Lines{"a\n", "b\n", "c\n"}));
}

TEST_F(TrackedFollowerTest, StopWhileBlockedLeavesTheLineUnread) {
  writeFile(path, "a\nbb\nccc\n");
  auto f = start();
  deliveries.ack(deliveries.track(99, 0, 1));  // another file's events do not matter
  int calls = 0;
  whileBlocked = [&](const std::function<bool()>& keepWaiting) {
    if (++calls < 2) return true;
    now += seconds(1);
    EXPECT_TRUE(keepWaiting());
    EXPECT_EQ(stored.back(), 0);  // stored while waiting
    stop.raise();
    return keepWaiting();
  };
  EXPECT_FALSE(f->tick());
  deliveries.ack(tokens);
  f->finish();
  EXPECT_EQ(stored.back(), 2);  // "bb" was not taken
  EXPECT_EQ(deliveries.pending(), 0u);
}

TEST_F(TrackedFollowerTest, LongDrainStoresEverySecondAndSeesTheStop) {
  std::string backlog;
  for (int i = 0; i < 3000; ++i) backlog += "line " + std::to_string(i) + "\n";
  writeFile(path, backlog);
  auto f = start();
  whileBlocked = [&](const std::function<bool()>&) {
    deliveries.ack(submittedToken);
    now += std::chrono::milliseconds(1);
    if (tokens.size() == 2000) stop.raise();
    return true;
  };
  EXPECT_FALSE(f->tick());
  ASSERT_GE(stored.size(), 2u);
  EXPECT_GT(stored.front(), 0);
  EXPECT_LT(lines.size(), 3000u);
}

TEST(FollowLogTest, RunsOnItsOwnTickUntilStopped) {
  TempDir dir;
  std::string path = dir.file("log");
  writeFile(path, "a\nb\n");
  std::mutex mu;
  std::condition_variable cv;
  Lines lines;
  Offsets stored;
  FollowOptions options;
  options.path = path;
  options.getPosition = [] { return FilePosition{0, std::nullopt}; };
  options.setPosition = [&](const FilePosition& p) {
    std::lock_guard<std::mutex> lock(mu);
    stored.push_back(p.offset);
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
