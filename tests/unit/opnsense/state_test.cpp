#include "opnsense/state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A state of two offsets and nothing else, as a file written before identities were kept.
ResumeState offsets(int64_t filterLog, int64_t suricata) {
  return {{filterLog, std::nullopt}, {suricata, std::nullopt}};
}

// Every change due at once: for the tests of what a save writes and how it fails.
SavePace unpaced() {
  return {.interval = SavePacing::Clock::duration::zero()};
}

TEST(LoadState, ReadsWhatIsAnIntegerAndNothingElse) {
  struct Case {
    std::string content;
    int64_t filterLog;
    int64_t suricata;
  };
  const std::vector<Case> cases = {
      {"{\n  \"filterlog_offset\": 1234,\n  \"suricata_offset\": -1\n}", 1234, -1},
      {R"({"filterlog_offset":9223372036854775807,"suricata_offset":0})", INT64_MAX, 0},
      {"{}", -1, -1},
      {"null", -1, -1},
      {"", -1, -1},
      {"[1,2]", -1, -1},
      {"42", -1, -1},
      {R"({"filterlog_offset":500})", 500, -1},
      {R"({"filterlog_offset":"500","suricata_offset":7})", -1, 7},
      {R"({"filterlog_offset":5.0,"suricata_offset":7})", -1, 7},
      {R"({"filterlog_offset":true,"suricata_offset":{"a":1}})", -1, -1},
      {R"({"filterlog_offset":null,"suricata_offset":8})", -1, 8},
      {R"({"filterlog_offset":99999999999999999999999,"suricata_offset":9})", -1, 9},
      {"{\n  \"filterlog_offset\": 1234,\n", -1, -1},
      {R"({"filterlog_offset":1,"suricata_offset":2} {})", -1, -1},
      {R"({"FilterLog_Offset":11,"other":"x","suricata_offset":12})", 11, 12},
      {R"({"filterlogoffset":11,"suricata-offset":12})", -1, -1},
      {R"({"filterlog_offset":-5,"suricata_offset":3,"suricata_offset":4})", -5, 4},
  };
  TempDir dir;
  std::string path = dir.file("state.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(path, c.content);
    ResumeState s = loadState(path);
    EXPECT_EQ(s.filterLog.offset, c.filterLog);
    EXPECT_EQ(s.suricata.offset, c.suricata);
  }
}

TEST(LoadState, UnreadableOrHugeFilesGiveNoPositions) {
  TempDir dir;
  std::string directory = dir.file("state.d");
  std::string fifo = dir.file("fifo.json");
  std::string huge = dir.file("huge.json");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: loading must not wait
  // Well-formed, but no state file is this large.
  writeFile(huge, R"({"filterlog_offset":1,"pad":")" + std::string(2 << 20, 'x') + "\"}");
  for (const std::string& path : {dir.file("missing.json"), directory, fifo, huge}) {
    ResumeState s = loadState(path);
    EXPECT_EQ(s.filterLog.offset, -1) << path;
    EXPECT_EQ(s.suricata.offset, -1) << path;
  }
}

// What cannot be used is told from what is only partly right: a wrong type leaves one field
// unset and the file is read; a file that is no JSON object, or no file, cannot be read.
TEST(ReadState, SaysWhyAFileCannotBeRead) {
  TempDir dir;
  const std::string directory = dir.file("state.d");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string text;  // written unless empty
    std::string path;
    std::string unreadable;  // the start of the reason; empty: readable
    int64_t filterLog = -1;
  };
  const std::vector<Case> cases = {
      {"none yet", "", dir.file("missing.json"), "", -1},
      {"as written", "{\"filterlog_offset\": 7, \"suricata_offset\": -1}", dir.file("a.json"), "",
       7},
      {"a member of the wrong type", "{\"filterlog_offset\": 7, \"suricata_offset\": \"x\"}",
       dir.file("b.json"), "", 7},
      {"a trailing comma", "{\"filterlog_offset\": 7, \"suricata_offset\": -1,}",
       dir.file("c.json"), "json: malformed JSON", -1},
      {"cut short", "{\"filterlog_offset\": 7, \"suric", dir.file("d.json"), "json: malformed JSON",
       -1},
      {"no object", "[7]", dir.file("e.json"), "json: cannot read", -1},
      {"a directory", "", directory, "read " + directory + ": is a directory", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.text.empty()) writeFile(c.path, c.text);
    LoadedState loaded = readState(c.path);
    EXPECT_EQ(loaded.unreadable.substr(0, c.unreadable.size()), c.unreadable);
    EXPECT_EQ(loaded.unreadable.empty(), c.unreadable.empty()) << loaded.unreadable;
    EXPECT_EQ(loaded.state.filterLog.offset, c.filterLog);
  }
}

// Kept aside under a name no file has, never over one: the names of earlier runs stay.
TEST(KeepStateAside, TakesTheFirstFreeNameAndMovesNoDirectory) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  const std::time_t when = 1797292800;  // 2026-12-15T00:00:00Z
  const std::string base = path + ".unreadable-20261215T000000Z";
  writeFile(base, "first\n");
  writeFile(base + "-2", "second\n");
  writeFile(path, "{,}\n");
  Result<std::string> aside = keepStateAside(path, when);
  ASSERT_FALSE(aside.err) << aside.err.message();
  EXPECT_EQ(aside.value, base + "-3");
  EXPECT_EQ(readFile(aside.value), "{,}\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(readFile(base), "first\n");
  EXPECT_EQ(readFile(base + "-2"), "second\n");

  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  aside = keepStateAside(path, when);
  EXPECT_EQ(aside.err.message(), "a directory is not moved");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A file that could not be read and is still under the name is never written over.
TEST(SharedState, WithNoSaveItNeverWritesAndShowsWhy) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  writeFile(path, "{,}\n");
  agent::testing::LogCapture log;
  SharedState shared(ResumeState{}, "it cannot be read and is not written over: x");
  shared.setFilterLogPosition({10, std::nullopt}, path);
  shared.setSuricataPosition({20, std::nullopt}, path);
  EXPECT_EQ(readFile(path), "{,}\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(shared.written().error, "it cannot be read and is not written over: x");
  EXPECT_EQ(shared.snapshot().filterLog.offset, 10);
  EXPECT_TRUE(log.lines().empty());
}

TEST(SaveState, WritesExactlyTheFourLines) {
  TempDir dir;
  std::string path = dir.file("state.json");
  mode_t old = umask(022);
  saveState(path, offsets(1234, -1));
  umask(old);
  std::string text = readFile(path);
  EXPECT_EQ(text, "{\n  \"filterlog_offset\": 1234,\n  \"suricata_offset\": -1\n}");
  EXPECT_EQ(text.size(), 55u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  saveState(path, offsets(0, 42));
  text = readFile(path);
  EXPECT_EQ(text, "{\n  \"filterlog_offset\": 0,\n  \"suricata_offset\": 42\n}");
  EXPECT_EQ(text.size(), 52u);

  for (const ResumeState& s : {offsets(INT64_MIN, INT64_MAX), offsets(-5, 7)}) {
    saveState(path, s);
    ResumeState back = loadState(path);
    EXPECT_EQ(back.filterLog.offset, s.filterLog.offset);
    EXPECT_EQ(back.suricata.offset, s.suricata.offset);
  }
}

TEST(SaveState, FailuresSayWhichCallFailedAndLeaveTheOldFile) {
  TempDir dir;
  // No such directory: nothing is written anywhere.
  const std::string nope = dir.file("nope/state.json");
  EXPECT_EQ(saveState(nope, offsets(1, 2)).message(),
            "open " + nope + ".tmp: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("nope")));

  // The state path names a directory: the rename fails, the directory stays, and the
  // temporary file is left for the next save to write again.
  std::string directory = dir.file("state.json");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_EQ(saveState(directory, offsets(1, 2)).message(),
            "rename " + directory + ".tmp to " + directory + ": is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
  EXPECT_EQ(loadState(directory + ".tmp").suricata.offset, 2);

  // Whatever lies under the temporary name is replaced, never written through: a FIFO
  // would block, a symlink would make the agent (root) overwrite the file it points to.
  std::string path = dir.file("other.json");
  std::string victim = dir.file("victim");
  writeFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_FALSE(saveState(path, offsets(3, 4)));
  EXPECT_EQ(readFile(victim), "precious");
  ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0600), 0);
  EXPECT_FALSE(saveState(path, offsets(5, 6)));
  EXPECT_EQ(loadState(path).filterLog.offset, 5);
}

// Identities follow the offsets, so readers of the two offsets find them where they were.
TEST(SaveState, IdentitiesFollowTheOffsetsAndReadBack) {
  TempDir dir;
  std::string path = dir.file("state.json");
  FileIdentity id{2049, 131074, 1024, 0x9f3a0c1d2e3f4a5bull};
  FileIdentity huge{~uint64_t{0}, uint64_t{1} << 63, 0, 0};
  ASSERT_FALSE(
      saveState(path, ResumeState{{1234, id, 1765900000, {"filter", "latest"}}, {5, huge}}));
  EXPECT_EQ(readFile(path),
            "{\n  \"filterlog_offset\": 1234,\n  \"suricata_offset\": 5,\n"
            "  \"filterlog_file\": {\"device\": 2049, \"inode\": 131074, \"fingerprint_bytes\": "
            "1024, \"fingerprint\": \"9f3a0c1d2e3f4a5b\", \"modified\": 1765900000, \"stems\": "
            "[\"filter\", \"latest\"]},\n"
            "  \"suricata_file\": {\"device\": -1, \"inode\": -9223372036854775808, "
            "\"fingerprint_bytes\": 0, \"fingerprint\": \"0000000000000000\", \"modified\": 0, "
            "\"stems\": []}\n}");
  ResumeState back = loadState(path);
  EXPECT_EQ(back.filterLog.offset, 1234);
  EXPECT_EQ(back.filterLog.file, id);
  EXPECT_EQ(back.suricata.file, huge);
  EXPECT_EQ(back.filterLog.modified, 1765900000);
  EXPECT_EQ(back.filterLog.stems, (std::vector<std::string>{"filter", "latest"}));

  // An identity that is incomplete or malformed is left out; the offsets still count.
  for (const char* file : {R"({"device": 1, "inode": 2, "fingerprint_bytes": 3})",
                           R"({"device": 1, "inode": 2, "fingerprint_bytes": 2000,
                               "fingerprint": "0000000000000000"})",
                           R"({"device": 1, "inode": 2, "fingerprint_bytes": 3,
                               "fingerprint": "xyz0000000000000"})",
                           R"("2049:131074")"}) {
    SCOPED_TRACE(file);
    writeFile(path, std::string(R"({"filterlog_offset": 7, "filterlog_file": )") + file + "}");
    back = loadState(path);
    EXPECT_EQ(back.filterLog.file, std::nullopt);
    EXPECT_EQ(back.filterLog.offset, 7);
  }
}

// The files done with go with the identity and read back; a file without the list (older
// than it) gives none, which is not the same as an empty list; a malformed entry is left out.
TEST(SaveState, KnownFilesReadBackAndOlderFilesHaveNone) {
  TempDir dir;
  std::string path = dir.file("state.json");
  FileIdentity id{2049, 131074, 1024, 0x9f3a0c1d2e3f4a5bull};
  FileIdentity small{2049, 7, 12, 0xabcull};
  ResumeState s{{10, id, 0, {"eve"}}, {}};
  s.filterLog.known = std::vector<FileIdentity>{small, id};
  ASSERT_FALSE(saveState(path, s));
  EXPECT_NE(readFile(path).find(R"("known_count": 2, "known": ["2049:7:12:0000000000000abc", )"
                                R"("2049:131074:1024:9f3a0c1d2e3f4a5b"]})"),
            std::string::npos)
      << readFile(path);
  EXPECT_EQ(loadState(path).filterLog.known, s.filterLog.known);
  EXPECT_TRUE(loadState(path).filterLog.knownEnds.empty());

  // With where each was read to: ":<end>" after each; only a complete list of ends counts.
  s.filterLog.knownEnds = {12, 4096};
  ASSERT_FALSE(saveState(path, s));
  EXPECT_NE(readFile(path).find(R"("known": ["2049:7:12:0000000000000abc:12", )"
                                R"("2049:131074:1024:9f3a0c1d2e3f4a5b:4096"]})"),
            std::string::npos)
      << readFile(path);
  EXPECT_EQ(loadState(path).filterLog.known, s.filterLog.known);
  EXPECT_EQ(loadState(path).filterLog.knownEnds, s.filterLog.knownEnds);
  writeFile(path, R"({"filterlog_offset": 7, "filterlog_file": {"device": 1, "inode": 2, )"
                  R"("fingerprint_bytes": 3, "fingerprint": "0000000000000000", "known_count": 2, )"
                  R"("known": ["2049:7:12:abc:12", "2049:7:12:abd", "2049:7:12:abe:x"]}})");
  EXPECT_EQ(loadState(path).filterLog.known->size(), 2u);
  EXPECT_TRUE(loadState(path).filterLog.knownEnds.empty());

  struct Case {
    const char* members;
    std::optional<std::vector<FileIdentity>> known;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {R"(, "known_count": 0, "known": [])", std::vector<FileIdentity>{}},
      {R"(, "known_count": 2, "known": ["2049:7:12:abc", "2049:7", "1:2:3000:0", "x"])",
       std::vector<FileIdentity>{small}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    writeFile(path, std::string(R"({"filterlog_offset": 7, "filterlog_file": {"device": 1, )"
                                R"("inode": 2, "fingerprint_bytes": 3, "fingerprint": )"
                                R"("0000000000000000")") +
                        c.members + "}}");
    EXPECT_EQ(loadState(path).filterLog.known, c.known);
  }
}

// Each source's position goes whole into its own members and back: the file a state is
// saved to loads as that state, and saving what was loaded writes the same bytes.
TEST(SaveState, BothPositionsReadBackWhole) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  const FileIdentity a{2049, 131074, 1024, 0x9f3a0c1d2e3f4a5bull};
  const FileIdentity b{2049, 7, 12, 0xabcull};
  const FileIdentity c{88, 9, 1024, 0x1234ull};
  const ResumeState s{{1234, a, 1765900000, {"filter", "latest"}, std::vector{b}, {12}},
                      {99, c, 1765800000, {"eve"}, std::vector{a, b}, {}}};
  ASSERT_FALSE(saveState(path, s));
  const std::string text = readFile(path);
  EXPECT_EQ(loadState(path), s) << text;
  ASSERT_FALSE(saveState(path, loadState(path)));
  EXPECT_EQ(readFile(path), text);
}

// Five years of day files for each source, at identities as long as FreeBSD's numbers make
// them, read back whole; a state past what a start reads leaves out the files remembered
// first and stays readable.
TEST(SaveState, YearsOfFilesDoneWithFitAndMoreLeaveOutTheFirst) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  auto position = [](size_t files) {
    FilePosition p{123456789, FileIdentity{1895890688, 4000000000, 1024, 0x9f3a0c1d2e3f4a5bull}};
    p.known.emplace();
    for (size_t i = 0; i < files; ++i) {
      p.known->push_back({1895890688, 4000000000 + i, 1024, 0xfedcba9876543210ull - i});
      p.knownEnds.push_back(1234567890);
    }
    return p;
  };
  const ResumeState years{position(5 * 366), position(5 * 366)};
  ASSERT_FALSE(saveState(path, years));
  EXPECT_LT(readFile(path).size(), 1u << 18);
  EXPECT_EQ(loadState(path), years);

  const ResumeState beyond{position(20000), position(100)};
  ASSERT_FALSE(saveState(path, beyond));
  EXPECT_LE(readFile(path).size(), 1u << 20);
  ResumeState loaded = loadState(path);
  ASSERT_TRUE(loaded.filterLog.known && loaded.suricata.known);
  EXPECT_EQ(loaded.suricata, beyond.suricata);
  const std::vector<FileIdentity>& all = *beyond.filterLog.known;
  const std::vector<FileIdentity>& kept = *loaded.filterLog.known;
  ASSERT_GT(kept.size(), 10000u);
  ASSERT_LT(kept.size(), all.size());
  EXPECT_TRUE(
      std::equal(kept.begin(), kept.end(), all.end() - static_cast<std::ptrdiff_t>(kept.size())))
      << "not the files remembered last";
  EXPECT_EQ(loaded.filterLog.knownEnds.size(), kept.size());
  EXPECT_EQ(loaded.filterLog.offset, beyond.filterLog.offset);
}

TEST(SharedState, EverySetSavesBothPositionsWhenTheyChanged) {
  TempDir dir;
  std::string path = dir.file("state.json");
  SharedState shared(offsets(-5, -1), {}, unpaced());
  shared.setFilterLogPosition({100, std::nullopt}, path);
  EXPECT_EQ(readFile(path), "{\n  \"filterlog_offset\": 100,\n  \"suricata_offset\": -1\n}");
  shared.setSuricataPosition({7, std::nullopt}, path);
  EXPECT_EQ(readFile(path), "{\n  \"filterlog_offset\": 100,\n  \"suricata_offset\": 7\n}");
  EXPECT_EQ(shared.filterLogPosition().offset, 100);
  EXPECT_EQ(shared.suricataPosition().offset, 7);

  // Unchanged: not written again (an idle agent does not wear its flash).
  std::filesystem::remove(path);
  shared.setSuricataPosition({7, std::nullopt}, path);
  EXPECT_FALSE(std::filesystem::exists(path));
  shared.setSuricataPosition({7, FileIdentity{1, 2, 3, 4}}, path);
  EXPECT_EQ(loadState(path).suricata.file, (FileIdentity{1, 2, 3, 4}));

  // A save that failed is tried again, changed or not.
  std::filesystem::remove(path);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  shared.setFilterLogPosition({200, std::nullopt}, path);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  shared.setFilterLogPosition({200, std::nullopt}, path);
  EXPECT_EQ(loadState(path).filterLog.offset, 200);
}

// Each run of failures is said once when it starts and once when it ends, and what is on
// disk stays what the status shows.
TEST(SharedState, EachRunOfFailedSavesIsLoggedOnceAndItsEndOnce) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  const std::string tmp = path + ".tmp";
  agent::testing::LogCapture log;
  SharedState shared(offsets(10, -1), {}, unpaced());
  EXPECT_EQ(shared.written().filterLogOffset, 10);  // the file loaded at start

  const std::string failed = "state file " + path + " cannot be saved: remove " + tmp +
                             ": is a directory (the agent goes on and tries again at each "
                             "update; a restart before it works resumes from the position "
                             "saved last)";
  const std::string again = "state file " + path + " is saved again";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    log.clear();
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    for (int64_t offset = 100; offset < 105; ++offset) {
      shared.setFilterLogPosition({offset + run * 100, std::nullopt}, path);
    }
    const SharedState::Written stuck = shared.written();
    EXPECT_EQ(stuck.filterLogOffset, run == 0 ? 10 : 105);
    EXPECT_EQ(stuck.error, "remove " + tmp + ": is a directory");
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    shared.setFilterLogPosition({run * 100 + 104, std::nullopt}, path);
    shared.setFilterLogPosition({run * 100 + 105, std::nullopt}, path);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{failed, again}));
    EXPECT_EQ(shared.written().filterLogOffset, run * 100 + 105);
    EXPECT_EQ(shared.written().error, "");
    EXPECT_EQ(loadState(path).filterLog.offset, run * 100 + 105);
  }
}

TEST(SharedState, ConcurrentSourcesNeverLoseTheOtherOffset) {
  TempDir dir;
  std::string path = dir.file("state.json");
  SharedState shared(ResumeState{}, {}, unpaced());
  constexpr int kSaves = 40;
  std::thread filterLog([&] {
    for (int i = 1; i <= kSaves; ++i) shared.setFilterLogPosition({i, std::nullopt}, path);
  });
  std::thread suricata([&] {
    for (int i = 1; i <= kSaves; ++i) shared.setSuricataPosition({i * 10, std::nullopt}, path);
  });
  filterLog.join();
  suricata.join();
  ResumeState last = loadState(path);
  EXPECT_EQ(last.filterLog.offset, kSaves);
  EXPECT_EQ(last.suricata.offset, kSaves * 10);
  EXPECT_EQ(shared.snapshot().filterLog.offset, kSaves);
}

// What may only lag on disk: offsets, and a file's first bytes learnt further. Anything that
// changes what a restart reads is written at once.
TEST(StateChange, OnlyOffsetsAndFirstBytesLearntMayLag) {
  const FileIdentity file{1, 2, 100, 0xabc};
  const FileIdentity learnt{1, 2, 4096, 0xdef};
  const FileIdentity other{1, 3, 100, 0x123};
  const FileIdentity empty{1, 2, 0, 0};
  const FilePosition base{10, file, 1000, {"filter.log"}, std::vector<FileIdentity>{other}, {50}};
  auto with = [&](auto change) {
    FilePosition p = base;
    change(p);
    return ResumeState{p, {}};
  };
  struct Case {
    const char* name;
    ResumeState onDisk;
    ResumeState wanted;
    StateChange change;
  };
  const std::vector<Case> cases = {
      {"the same", with([](FilePosition&) {}), with([](FilePosition&) {}), StateChange::None},
      {"an offset moved", with([](FilePosition&) {}), with([](FilePosition& p) { p.offset = 90; }),
       StateChange::Offsets},
      {"the other source's offset moved", ResumeState{base, {5, std::nullopt}},
       ResumeState{base, {6, std::nullopt}}, StateChange::Offsets},
      {"more first bytes of the same file", with([](FilePosition&) {}),
       with([&](FilePosition& p) { p.file = learnt; }), StateChange::Offsets},
      {"first bytes of a file saved empty", with([&](FilePosition& p) { p.file = empty; }),
       with([&](FilePosition& p) { p.file = learnt; }), StateChange::More},
      {"fewer first bytes", with([&](FilePosition& p) { p.file = learnt; }),
       with([](FilePosition&) {}), StateChange::More},
      {"another file", with([](FilePosition&) {}), with([&](FilePosition& p) { p.file = other; }),
       StateChange::More},
      {"a first position", ResumeState{}, with([](FilePosition&) {}), StateChange::More},
      {"a file done with", with([](FilePosition&) {}), with([&](FilePosition& p) {
         p.known->push_back(learnt);
         p.knownEnds.push_back(7);
       }),
       StateChange::More},
      {"a known file read further", with([](FilePosition&) {}),
       with([](FilePosition& p) { p.knownEnds[0] = 60; }), StateChange::More},
      {"a name the log has had", with([](FilePosition&) {}),
       with([](FilePosition& p) { p.stems.push_back("latest.log"); }), StateChange::More},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stateChange(c.onDisk, c.wanted), c.change);
  }
}

// Both sources' updates under load: the file is written once an interval while offsets
// move, at once for a new file and at the stop, by a clock the test steps.
TEST(SharedState, OffsetsAreWrittenAtTheirPaceForBothSources) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  SavePacing::Clock::time_point now{};
  SharedState shared(ResumeState{}, {},
                     {.interval = std::chrono::seconds(5), .now = [&] { return now; }});
  const FileIdentity filterLogFile{1, 2, 100, 0xabc};
  const FileIdentity eveFile{1, 3, 100, 0xdef};
  auto onDisk = [&] { return loadState(path); };

  // A first position is written at once.
  shared.setFilterLogPosition({0, filterLogFile}, path);
  EXPECT_EQ(onDisk().filterLog.offset, 0);
  shared.setSuricataPosition({0, eveFile}, path);
  EXPECT_EQ(onDisk().suricata.file, eveFile);
  // Ten updates a second from each source for twelve seconds: a write at 5 s and 10 s.
  int writes = 0;
  ResumeState last = onDisk();
  for (int tenth = 1; tenth <= 120; ++tenth) {
    now += std::chrono::milliseconds(100);
    shared.setFilterLogPosition({tenth * 10, filterLogFile}, path);
    shared.setSuricataPosition({tenth * 20, eveFile}, path);
    if (onDisk() != last) {
      ++writes;
      last = onDisk();
      EXPECT_EQ(last.filterLog.offset, tenth * 10);
      // One write for both: the EVE source's position as it set it last.
      EXPECT_EQ(last.suricata.offset, (tenth - 1) * 20);
    }
  }
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(shared.written().filterLogOffset, 1000);

  // A new file is written at once; the stop writes what lagged.
  const FileIdentity nextFile{1, 4, 100, 0x123};
  shared.setFilterLogPosition({5, nextFile}, path);
  EXPECT_EQ(onDisk().filterLog.file, nextFile);
  now += std::chrono::seconds(1);
  shared.setSuricataPosition({2500, eveFile}, path);
  EXPECT_EQ(onDisk().suricata.offset, 2400);
  shared.setSuricataPosition({2600, eveFile}, path, /*atOnce=*/true);
  EXPECT_EQ(onDisk().suricata.offset, 2600);
  shared.setFilterLogPosition({6, nextFile}, path);
  EXPECT_EQ(onDisk().filterLog.offset, 5);
  shared.flush(path);
  EXPECT_EQ(onDisk().filterLog.offset, 6);

  // A failed save is tried again at the next update, within the interval.
  ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
  agent::testing::LogCapture log;
  shared.setFilterLogPosition({7, nextFile}, path, /*atOnce=*/true);
  EXPECT_EQ(onDisk().filterLog.offset, 6);
  ASSERT_EQ(rmdir((path + ".tmp").c_str()), 0);
  shared.setFilterLogPosition({8, nextFile}, path);
  EXPECT_EQ(onDisk().filterLog.offset, 8);
  EXPECT_EQ(log.lines().size(), 2u);  // the failure and the recovery
}

}  // namespace
}  // namespace agent
