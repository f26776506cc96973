// Where a start begins, as a table: the saved position, the file under the name and the
// related files beside it, given as they would be listed, with times that may lie anywhere.
#include "common/follow/start_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace agent {
namespace {

// A fixed time in seconds instead of the real clock, so that each row gives the same result on
// every run.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

// Builds a listed file whose size is its head plus 1000 bytes: a head of two bytes such as "15"
// gives 1002, the number seen in the expected offsets. With an error the head stays empty, like
// that of a file that could not be opened.
RelatedFile file(const std::string& name, uint64_t inode, const std::string& head,
                 int64_t mtime = kNow, std::string error = {}) {
  // Braced initialisers run from left to right, so error is tested for the head before the last
  // member moves it away.
  RelatedFile f{"/log/" + name,
                1,
                inode,
                static_cast<int64_t>(head.size()) + 1000,
                mtime,
                0,
                error.empty() ? head : std::string(),
                std::move(error)};
  return f;
}

// A file of no bytes, as a quick day change leaves one.
RelatedFile empty(const std::string& name, uint64_t inode) {
  // file() would report 1000 bytes even for an empty head, so the size has to be set to 0 by hand.
  RelatedFile f = file(name, inode, "");
  f.size = 0;
  return f;
}

// Builds the saved position for a file. An empty known list says that no other file was
// remembered, while nullopt stands for an older state file that kept no such list; planStart
// treats the two differently. knownEnds goes with known by index and tells how far each of those
// files was read.
FilePosition at(const RelatedFile& f, int64_t offset,
                std::optional<std::vector<FileIdentity>> known = std::vector<FileIdentity>{},
                int64_t modified = kNow, std::vector<int64_t> knownEnds = {}) {
  return {offset,           identityOf(f),       modified, {"eve", "filter"},
          std::move(known), std::move(knownEnds)};
}

// "eve.json.1@40*" for each file read, in order: * the saved file, (name) the one under it.
std::vector<std::string> describe(const StartPlan& plan) {
  // Turns a plan into short strings so that order, offset and both marks are compared at once. An
  // offset of -1 stands for starting at the file's last line.
  std::vector<std::string> out;
  for (const StartFile& s : plan.read) {
    std::string name = s.file.path.substr(s.file.path.rfind('/') + 1);
    out.push_back(name + "@" + std::to_string(s.offset) + (s.saved ? "*" : "") +
                  (s.underName ? " (name)" : ""));
  }
  return out;
}

// Runs planStart over one table. A file is recognised by inode and first bytes together, not by
// name or time, so a rotated file is found under its new name and a reused inode is not mistaken
// for it.
TEST(StartSearch, WhatIsReadFromWhereWhateverTheClockSays) {
  // From a to cur the names run from oldest to newest, all with the same time, so that the names
  // have to decide the order.
  const RelatedFile a = file("eve.json.2", 12, "a0");
  const RelatedFile b = file("eve.json.1", 11, "b0");
  const RelatedFile c = file("eve.json.0", 10, "c0");
  const RelatedFile cur = file("eve.json", 9, "d0");
  // Written before the clock was stepped back, or after it was stepped forward.
  const RelatedFile bAhead = file("eve.json.1", 11, "b0", kNow + 3 * 3600);
  // A time older than that of the saved file must not make this one count as already read.
  const RelatedFile cBehind = file("eve.json.0", 10, "c0", kNow - 30 * kDay);
  const RelatedFile bReused = file("eve.json.1", 11, "x0");  // the inode, other bytes
  // Without first bytes there is only the inode to go by, and the row using this file expects that
  // to be enough.
  const RelatedFile bLocked = file("eve.json.1", 11, "", kNow, "open: too many open files");
  const RelatedFile d15 = file("filter_20261215.log", 20, "15");
  const RelatedFile d16 = file("filter_20261216.log", 21, "16");
  // The times contradict the names on purpose: this part is dated a day ahead and the file of the
  // 17th a day behind, yet the part has to come before the 16th and the 17th last.
  const RelatedFile d16part = file("filter_20261216.0001.log", 22, "16p", kNow + kDay);
  const RelatedFile d17 = file("filter_20261217.log", 23, "17", kNow - kDay);

  // The last two members have defaults, so a row without them expects nothing left out and the
  // saved file found.
  struct Case {
    const char* name;
    FilePosition saved;
    std::optional<RelatedFile> current;
    std::vector<RelatedFile> related;
    std::vector<std::string> read;
    std::vector<std::string> leftOut = {};
    bool gone = false;
  };
  // The day files of OPNsense's filter log around midnight, latest.log naming any of them.
  const RelatedFile yesterday = file("filter_20261215.log", 30, "15");
  const RelatedFile today = file("filter_20261216.log", 31, "16");
  const RelatedFile tomorrow = file("filter_20261217.log", 32, "17");
  // This is 1002, two bytes of head and 1000 more. It serves as the end of today's and tomorrow's
  // files as well, because their heads are equally long.
  const int64_t end = yesterday.size;
  // If the saved file is found it is read first, even when its day is later than that of the
  // others. A remembered file is left out when it has no recorded end or when that end equals its
  // size; with an end of 900 and a size of 1002 it is read on from 900. A saved offset past the
  // end falls back to 0. If the saved file is gone, all files not done with are read from 0. For
  // an older state file, a time equal to the saved one does not count as modified since.
  const std::vector<Case> cases = {
      {"no position: the name from its last line, all else left out",
       FilePosition{},
       cur,
       {a, b},
       {"eve.json@-1 (name)"},
       {"/log/eve.json.2", "/log/eve.json.1"}},
      {"no position, the name missing: the newest of the series from its last line",
       FilePosition{},
       std::nullopt,
       {d16, d15},
       {"filter_20261216.log@-1"},
       {"/log/filter_20261215.log"}},
      {"an offset of an older state file, no identity: the name's",
       FilePosition{40, std::nullopt},
       cur,
       {a},
       {"eve.json@40* (name)"},
       {"/log/eve.json.2"}},
      {"an offset past the end: that file from its start",
       at(cur, 1'000'000),
       cur,
       {},
       {"eve.json@0* (name)"},
       {}},
      {"the saved file under the name, the others done with",
       at(cur, 40, std::vector{identityOf(a), identityOf(c)}),
       cur,
       {a, c},
       {"eve.json@40* (name)"},
       {"/log/eve.json.2", "/log/eve.json.0"}},
      {"the saved file under the name, one beside it new",
       at(cur, 40, std::vector{identityOf(a)}),
       cur,
       {a, c},
       {"eve.json@40* (name)", "eve.json.0@0"},
       {"/log/eve.json.2"}},
      {"rotated twice while stopped, its time hours ahead",
       at(b, 40, std::vector{identityOf(a)}),
       cur,
       {a, bAhead, c},
       {"eve.json.1@40*", "eve.json.0@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"}},
      {"the files after it a month behind",
       at(b, 40, std::vector{identityOf(a)}),
       cur,
       {cBehind, b, a},
       {"eve.json.1@40*", "eve.json.0@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"}},
      {"gone: every file not done with, in the order of their names",
       at(file("eve.json", 8, "z0"), 40, std::vector{identityOf(a)}),
       cur,
       {c, bAhead, a},
       {"eve.json.1@0", "eve.json.0@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"},
       true},
      {"its inode given to another file: gone, and that file read",
       at(b, 40, std::vector{identityOf(a)}),
       cur,
       {a, bReused},
       {"eve.json.1@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"},
       true},
      {"the saved file cannot be opened: kept in its place by its inode",
       at(b, 40, std::vector{identityOf(a)}),
       cur,
       {a, bLocked, c},
       {"eve.json.1@40*", "eve.json.0@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"}},
      {"the name missing: the saved file and those after it",
       at(b, 40, std::vector{identityOf(a)}),
       std::nullopt,
       {a, b, c},
       {"eve.json.1@40*", "eve.json.0@0"},
       {"/log/eve.json.2"}},
      {"day files: by the day, an oversized day's part before the day, the link lagging",
       at(d15, 40),
       d16,
       {d17, d15, d16part},
       {"filter_20261215.log@40*", "filter_20261216.0001.log@0", "filter_20261216.log@0 (name)",
        "filter_20261217.log@0"}},
      {"the link moved on to today while stopped",
       at(yesterday, end),
       today,
       {yesterday},
       {"filter_20261215.log@1002*", "filter_20261216.log@0 (name)"}},
      {"stopped before midnight, started while the link still names yesterday",
       at(yesterday, end),
       yesterday,
       {today},
       {"filter_20261215.log@1002* (name)", "filter_20261216.log@0"}},
      {"restarted in the link's lag, today's file held beside yesterday's",
       at(yesterday, end, std::vector{identityOf(today)}, kNow, {500}),
       yesterday,
       {today},
       {"filter_20261215.log@1002* (name)", "filter_20261216.log@500"}},
      {"the link names yesterday, done with and unchanged: left out",
       at(today, 300, std::vector{identityOf(yesterday)}, kNow, {end}),
       yesterday,
       {today},
       {"filter_20261216.log@300*"},
       {"/log/filter_20261215.log"}},
      {"the link at a future day, today's file held beside it",
       at(tomorrow, end, std::vector{identityOf(today)}, kNow, {400}),
       tomorrow,
       {today},
       {"filter_20261217.log@1002* (name)", "filter_20261216.log@400"}},
      {"the writer back at yesterday's file, done with: read on from where it was left",
       at(today, 300, std::vector{identityOf(yesterday)}, kNow, {900}),
       today,
       {yesterday},
       {"filter_20261216.log@300* (name)", "filter_20261215.log@900"}},
      // A power cut left zeros where the day's first lines were; the inode of a day done with
      // that began so is given to a new file that begins so too.
      {"a file of NUL bytes first is never taken for one remembered",
       at(today, 300,
          std::vector{identityOf(file("filter_20261215.log", 30, std::string(64, '\0')))}, kNow,
          {64}),
       today,
       {file("filter_20261215.log", 30, std::string(64, '\0'))},
       {"filter_20261216.log@300* (name)", "filter_20261215.log@0"}},
      {"day files still empty beside the name: neither read nor left out, until written to",
       at(yesterday, end),
       yesterday,
       {today, empty("filter_20261217.log", 33), empty("filter_20261218.log", 35)},
       {"filter_20261215.log@1002* (name)", "filter_20261216.log@0"}},
      {"an empty file saved, its inode now under the name with other bytes: the others not known "
       "too",
       at(file("eve.json", 9, ""), 0, std::vector{identityOf(a)}),
       file("eve.json", 9, "n0"),
       {a, c},
       {"eve.json@0* (name)", "eve.json.0@0"},
       {"/log/eve.json.2"}},
      {"an older state file: after the saved one by name, or modified since",
       at(b, 40, std::nullopt),
       cur,
       {file("eve.json.2", 12, "a0", kNow - kDay), b, c},
       {"eve.json.1@40*", "eve.json.0@0", "eve.json@0 (name)"},
       {"/log/eve.json.2"}},
      {"an older state file, the saved file under the name: it alone",
       at(cur, 40, std::nullopt),
       cur,
       {a, c},
       {"eve.json@40* (name)"},
       {"/log/eve.json.2", "/log/eve.json.0"}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to the message of each check below, as none of them prints it.
    SCOPED_TRACE(c.name);
    StartPlan plan = planStart(c.saved, c.current, c.related, 6);
    EXPECT_EQ(describe(plan), c.read);
    EXPECT_EQ(plan.leftOut, c.leftOut);
    EXPECT_EQ(plan.savedGone, c.gone);
    // Files that are still empty belong to neither list, so the row with two empty day files
    // expects both counts to be 0.
    EXPECT_EQ(plan.known.size(), c.leftOut.size());  // each left out is remembered
  }
}

// Names that do not all say their order leave it to the times; the file under the name
// still comes last, whatever its time.
TEST(StartSearch, MixedNamesGoByTimeWithTheNameLast) {
  // "x.log-old" gives no place in the rotation, so the times decide: the saved file at kNow,
  // "x.log.0" five seconds later, "x.log-old" ten seconds later. The file under the name is a day
  // older than all of them and would come first if it were sorted along.
  const RelatedFile saved = file("x.log.1", 5, "s");
  const RelatedFile odd = file("x.log-old", 6, "o", kNow + 10);
  const RelatedFile other = file("x.log.0", 7, "p", kNow + 5);
  const RelatedFile cur = file("x.log", 8, "c", kNow - kDay);
  // The related files are handed over out of order, so the expected order can't simply be that of
  // the list.
  StartPlan plan = planStart(at(saved, 1), cur, {odd, saved, other}, 6);
  EXPECT_EQ(describe(plan),
            (std::vector<std::string>{"x.log.1@1*", "x.log.0@0", "x.log-old@0", "x.log@0 (name)"}));
}

}  // namespace
}  // namespace agent
