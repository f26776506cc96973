#include "throughput/verdict.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace agent::bench {
namespace {

// A filter log case at the defaults that meets every target: 1.5 us a line against floors
// of 0.25 + 0.5 (twice their sum is 1.5 exactly).
CaseFigures filterLog() {
  return {.mode = "filterlog",
          .batch = kDefaultBatchSize,
          .runs = 5,
          .microsPerLine = 1.5,
          .spread = 1.1,
          .peakMiB = 15.5,
          .linesPerSecond = 300'000,
          .readFloor = 0.25,
          .postFloor = 0.5,
          .missing = 0};
}

// An EVE case that meets every target: 0.8 us a line against a read-and-find floor of 0.4.
CaseFigures eve() {
  CaseFigures f = filterLog();
  f.mode = "eve";
  f.microsPerLine = 0.8;
  f.readFloor = 0.4;
  f.postFloor = 0.05;
  return f;
}

std::optional<Check> find(const Verdict& v, Check::Kind kind) {
  for (const Check& c : v.checks) {
    if (c.kind == kind) return c;
  }
  return std::nullopt;
}

struct Case {
  const char* name;
  CaseFigures figures;
  Check::Kind kind;
  std::optional<Status> expected;  // nullopt: the case has no such check
};

template <typename Edit>
CaseFigures with(CaseFigures f, Edit edit) {
  edit(f);
  return f;
}

TEST(VerdictTest, JudgesEachTargetAtItsBoundary) {
  const Case cases[] = {
      // Filter log: twice the sum of reading-and-splitting and posting.
      {"filter log at twice its floors", filterLog(), Check::kFloors, Status::kMet},
      {"filter log just over", with(filterLog(), [](auto& f) { f.microsPerLine = 1.51; }),
       Check::kFloors, Status::kMissed},
      {"filter log twice the read floor alone is not the limit",
       with(filterLog(), [](auto& f) { f.microsPerLine = 0.6; }), Check::kFloors, Status::kMet},
      {"filter log without a read floor", with(filterLog(), [](auto& f) { f.readFloor = 0; }),
       Check::kFloors, Status::kNotJudged},
      {"filter log without a posting floor", with(filterLog(), [](auto& f) { f.postFloor = 0; }),
       Check::kFloors, Status::kNotJudged},
      {"filter log without either floor",
       with(filterLog(), [](auto& f) { f.readFloor = f.postFloor = 0; }), Check::kFloors,
       Status::kNotJudged},
      // EVE: twice its read-and-find floor; posting is not part of it.
      {"EVE at twice its floor", eve(), Check::kFloors, Status::kMet},
      {"EVE just over", with(eve(), [](auto& f) { f.microsPerLine = 0.81; }), Check::kFloors,
       Status::kMissed},
      {"EVE over twice its floor though within twice both",
       with(eve(), [](auto& f) { f.microsPerLine = 0.85; }), Check::kFloors, Status::kMissed},
      {"EVE without a read floor", with(eve(), [](auto& f) { f.readFloor = 0; }), Check::kFloors,
       Status::kNotJudged},
      {"EVE needs no posting floor", with(eve(), [](auto& f) { f.postFloor = 0; }), Check::kFloors,
       Status::kMet},
      // The spread over the runs, for the filter log only, and only with more than one run.
      {"spread under 1.3", with(filterLog(), [](auto& f) { f.spread = 1.29; }), Check::kSpread,
       Status::kMet},
      {"spread at 1.3", with(filterLog(), [](auto& f) { f.spread = 1.3; }), Check::kSpread,
       Status::kMissed},
      {"one run has no spread", with(filterLog(), [](auto& f) { f.runs = 1; }), Check::kSpread,
       std::nullopt},
      {"EVE has no spread target", with(eve(), [](auto& f) { f.spread = 2; }), Check::kSpread,
       std::nullopt},
      // Memory: under 16 MiB at the defaults.
      {"filter log peak at 16 MiB", with(filterLog(), [](auto& f) { f.peakMiB = 16; }),
       Check::kMemory, Status::kMissed},
      {"EVE peak under 16 MiB", with(eve(), [](auto& f) { f.peakMiB = 15.9; }), Check::kMemory,
       Status::kMet},
      // The slow sink: at least 30,000 lines a second, nothing else.
      {"slow sink at 30,000 lines/s",
       with(filterLog(), [](auto& f) { f.mode = "filterlog-slow", f.linesPerSecond = 30'000; }),
       Check::kRate, Status::kMet},
      {"slow sink just under",
       with(filterLog(), [](auto& f) { f.mode = "filterlog-slow", f.linesPerSecond = 29'999; }),
       Check::kRate, Status::kMissed},
      {"slow sink has no floor target",
       with(filterLog(), [](auto& f) { f.mode = "filterlog-slow"; }), Check::kFloors, std::nullopt},
      // Lost lines miss whatever the figures.
      {"lines missing", with(eve(), [](auto& f) { f.missing = 3; }), Check::kDelivery,
       Status::kMissed},
      {"no lines missing", eve(), Check::kDelivery, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Verdict> v = judge(c.figures);
    ASSERT_TRUE(v.has_value());
    std::optional<Check> check = find(*v, c.kind);
    ASSERT_EQ(check.has_value(), c.expected.has_value());
    if (check) {
      EXPECT_EQ(check->status, *c.expected);
    }
  }
}

TEST(VerdictTest, CasesWithoutTargets) {
  const CaseFigures none[] = {
      with(filterLog(), [](auto& f) { f.batch = 1000; }),
      with(eve(), [](auto& f) { f.batch = 1000; }),
      with(filterLog(), [](auto& f) { f.mode = "filterlog-gzip"; }),
      with(eve(), [](auto& f) { f.mode = "eve-8k"; }),
  };
  for (const CaseFigures& f : none) {
    SCOPED_TRACE(f.mode + " " + std::to_string(f.batch));
    EXPECT_FALSE(judge(f).has_value());
  }
}

// The summary of `make bench` looks for "MISSED" and "not judged" in this line; the
// absolute figure is shown beside, never as a miss.
TEST(VerdictTest, DescribesEachOutcome) {
  CaseFigures f = filterLog();
  f.microsPerLine = 2.0;
  EXPECT_EQ(describe(*judge(f)),
            "<= 2x (read 0.250 + posting 0.500 floors) = 1.500 us/line: 2.000 MISSED, max/min < "
            "1.3 (1.10) met, < 16 MiB (15.5) met (reference machine: <= 1.5 us/line; here 2.000)");
  f.postFloor = 0;
  EXPECT_NE(describe(*judge(f)).find("<= 2x (read + posting floors) not judged (no posting floor)"),
            std::string::npos);
  f = eve();
  f.missing = 3;
  EXPECT_EQ(describe(*judge(f)),
            "<= 2x read-and-find floor (0.800 us/line): 0.800 met, < 16 MiB (15.5) met, 3 lines "
            "MISSING (reference machine: <= 0.6 us/line; here 0.800)");
}

}  // namespace
}  // namespace agent::bench
