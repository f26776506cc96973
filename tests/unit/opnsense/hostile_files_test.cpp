// Hostile and broken input where the agent reads it: the filter log and EVE files through
// the real follower and line handlers, the configuration file and the state file. Each
// must give its ordinary outcome (an event, a skipped line, an error, no saved position)
// without a crash, a hang or memory in proportion to the input's size.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <simdjson.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/eve/suricata.h"
#include "common/event/json_writer.h"
#include "common/follow/follower.h"
#include "opnsense/filterlog_source.h"
#include "opnsense/opnsense_config.h"
#include "opnsense/state.h"
#include "support/temp_dir.h"

namespace agent {
namespace {

using namespace std::string_literals;
using testing::TempDir;
using testing::writeFile;

constexpr size_t kMiB = size_t{1} << 20;

const std::string kFilterLine =
    "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta sequenceId=\"1\"] "
    "77,,,0123456789abcdef,igb0,match,block,in,4,0x0,,64,12345,0,DF,6,tcp,60,192.0.2.10,"
    "198.51.100.20,54321,443";

// Bytes of every value, newlines and NULs left out (both end a line) so that each piece
// stays one line.
std::string garbage(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) {
    do {
      c = static_cast<char>(rng() & 0xFF);
    } while (c == '\n' || c == '\0');
  }
  return s;
}

std::string nested(size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()) + inner.size());
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

std::string digits(size_t n) {
  std::string s(n, '7');
  s[0] = '1';
  return s;
}

// Peak resident memory of this process so far, in bytes.
size_t peakRss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) * 1024;  // kilobytes on Linux and FreeBSD
}

// Follows a file from its start through one tick, handing each line to `handle`; the
// offset read to, as the status tells it.
int64_t followOnce(const std::string& path, std::function<void(const LineRef&)> handle,
                   EventSubmit submit = {}) {
  FollowOptions options;
  options.path = path;
  options.submit = std::move(submit);
  options.maxLineBytes = 64 << 20;  // the lines here are hostile, not overlong
  options.getPosition = [] { return FilePosition{0, std::nullopt}; };
  options.handleLine = std::move(handle);
  options.openFailedFormat = "test: {}";
  options.reopenFailedFormat = "test: {}";
  SourceStatus status;
  options.status = &status;
  StopSignal stop;
  Follower follower(options, stop);
  follower.open();
  EXPECT_TRUE(follower.tick());
  return status.snapshot().readOffset;
}

// The event's JSON, checked to be valid UTF-8 and one well-formed object.
std::string checkedJson(const Event& e) {
  std::string json;
  appendEventJson(json, e);
  EXPECT_TRUE(simdjson::validate_utf8(json.data(), json.size()));
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  EXPECT_EQ(parser.parse(json).get(obj), simdjson::SUCCESS) << json.substr(0, 200);
  return json;
}

TEST(HostileFilterLog, HugeAndGarbageLinesAndPiecesBetweenNulRunsEachBecomeAnEvent) {
  std::mt19937 rng(20240501);
  std::vector<std::string> lines = {
      kFilterLine,
      // A record whose last field is 10 MiB long.
      kFilterLine + std::string(10 * kMiB, 'A'),
      kFilterLine,
      // NUL runs inside the header and the fields: each ends the piece before it.
      "<134>1 2024-05-01T13:45:10Z fw\0\0 filterlog 1 - [meta] 7,,,x,igb\0,match,block,in,4"s,
      "\0\0\0\0"s,
      "filterlog[" + garbage(rng, 300) + "]: " + garbage(rng, 300),
  };
  for (int i = 0; i < 20; ++i) lines.push_back(garbage(rng, 1 + rng() % 4096));
  std::string content;
  std::vector<std::string> pieces;
  for (const std::string& l : lines) {
    content += l + "\n";
    for (size_t from = 0; from < l.size();) {
      size_t nul = std::min(l.find('\0', from), l.size());
      if (nul > from) pieces.push_back(l.substr(from, nul - from));
      from = l.find_first_not_of('\0', nul);
    }
  }
  TempDir dir;
  std::string path = dir.file("latest.log");
  writeFile(path, content);

  OPNsenseConfig cfg;
  cfg.AgentID = "fw-01";
  cfg.FilterLogSkipPass = true;
  std::vector<std::string> raws;
  int64_t offset = followOnce(path, [&](const LineRef& line) {
    std::optional<Event> e = filterLogLineToEvent(line.text, cfg, "fw1");
    if (line.text == "\n") return;  // what follows a run of NULs alone: a blank line
    ASSERT_TRUE(e.has_value()) << line.start;
    checkedJson(*e);
    raws.emplace_back(e->get("FilterlogRaw").text);
  });

  EXPECT_EQ(offset, static_cast<int64_t>(content.size()));
  ASSERT_EQ(raws.size(), pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) EXPECT_EQ(raws[i], pieces[i]) << "piece " << i;
}

TEST(HostileEve, OnlyWellFormedAlertsAreShipped) {
  const std::string alert =
      R"({"timestamp":"2024-05-01T13:45:10.123456+0200","event_type":"alert",)"
      R"("src_ip":"203.0.113.7","src_port":51515,"dest_ip":"192.0.2.10","dest_port":22,)"
      R"("proto":"TCP","alert":{"signature_id":)";
  auto alertWith = [&](int id, std::string_view extra) {
    return alert + std::to_string(id) + R"(,"severity":2)" + std::string(extra) + "}}";
  };
  std::mt19937 rng(7);
  struct Case {
    std::string line;
    int shippedId;  // 0: passed over
  };
  std::vector<Case> cases = {
      {alertWith(1, ""), 1},
      {garbage(rng, 2000) + "\"alert\"" + garbage(rng, 2000), 0},
      {"\0\0\0\"alert\"\0"s, 0},
      {alertWith(2, "") + "\0"s, 2},                                // a NUL ends it whole
      {alertWith(3, R"(,"signature":"a)" + "\0"s + "b\""), 0},      // raw NUL in a string
      {alertWith(4, R"(,"signature":"a\u0000b")"), 4},              // escaped NUL is text
      {alertWith(5, R"(,"x":)" + nested(3000, "[", "1", "]")), 0},  // beyond any depth
      {alertWith(6, R"(,"x":)" + nested(100000, R"({"a":)", "1", "}")), 0},
      {alertWith(7, R"(,"metadata":{"mitre_tactic_name":)" + nested(5000, "[", "", "]") + "}"), 0},
      {alertWith(8, R"(,"x":)" + digits(10000)), 8},  // ignored member
      {alertWith(9, R"(,"x":-0.)" + digits(10000) + "e-" + digits(10000)), 9},
      {alertWith(10, R"(,"rev":)" + digits(10000)), 0},    // out of range
      {alertWith(11, R"(,"rev":1e)" + digits(10000)), 0},  // not an integer
      {alertWith(12, ""), 12},
  };
  // The known member src_port with a huge number: the whole record is passed over.
  cases.push_back({R"({"event_type":"alert","src_port":-)" + digits(10000) + "}", 0});
  cases.push_back({alertWith(13, ""), 13});

  std::string content;
  std::vector<int64_t> expected;
  for (const Case& c : cases) {
    content += c.line + "\n";
    if (c.shippedId != 0) expected.push_back(c.shippedId);
  }
  TempDir dir;
  std::string path = dir.file("eve.json");
  writeFile(path, content);

  std::vector<int64_t> shipped;
  FollowOptions eve = suricataFollowOptions(
      path, "fw-01", "opnsense", "fw1",
      [&](Event& e, const std::function<bool()>&) {
        checkedJson(e);
        shipped.push_back(e.get("signature_id").integer);
        return true;
      },
      [] {
        return FilePosition{0, std::nullopt};
      },
      [](const FilePosition&) {}, nullptr);
  int64_t offset = followOnce(path, eve.handleLine, eve.submit);

  EXPECT_EQ(offset, static_cast<int64_t>(content.size()));
  EXPECT_EQ(shipped, expected);
}

TEST(HostileConfig, DeepNestingHugeNumbersAndGarbageAreParseErrors) {
  TempDir dir;
  std::string path = dir.file("agent.json");
  const std::string required = R"("server_url":"https://x","api_key":"k","agent_id":"a")";
  const std::string parsing = "parsing config " + path + ": json: ";
  std::mt19937 rng(3);
  struct Case {
    std::string content;
    std::string errorStart;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"{" + required + R"(,"x":)" + nested(5000, "[", "", "]") + "}", parsing + "malformed"},
      {nested(200000, R"({"a":)", "{" + required + "}", "}"), parsing + "malformed"},
      {"{" + required + R"(,"batch_size":)" + digits(10000) + "}",
       parsing + "number out of range for integer member batch_size"},
      {"{" + required + R"(,"batch_size":-)" + digits(10000) + "}",
       parsing + "number out of range for integer member batch_size"},
      {"{" + required + R"(,"batch_size":1.)" + digits(10000) + "}",
       parsing + "cannot read number with fraction"},
      {"{" + required + R"(,"x":)" + digits(10000) + "}", ""},
      {garbage(rng, 64 * 1024), parsing + "malformed"},
      {"{" + required + "}\0"s, parsing + "malformed"},
      {"{\"server_url\":\"https://x\0\",\"api_key\":\"k\",\"agent_id\":\"a\"}"s,
       parsing + "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    writeFile(path, c.content);
    Result<OPNsenseConfig> r = loadConfig(path);
    if (c.errorStart.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.BatchSize, 100);
    } else {
      EXPECT_TRUE(r.err.message().starts_with(c.errorStart)) << r.err.message();
    }
  }
}

TEST(HostileState, GarbageOfAnySizeGivesNoPositions) {
  TempDir dir;
  std::string path = dir.file("state.json");
  std::mt19937 rng(11);
  struct Case {
    std::string content;
    int64_t filterLog;
    int64_t suricata;
  };
  const std::vector<Case> cases = {
      {garbage(rng, 900 * 1024), -1, -1},  // within the size a state file may have
      {garbage(rng, 3 * kMiB), -1, -1},
      {R"({"filterlog_offset":)" + digits(10000) + R"(,"suricata_offset":42})", -1, 42},
      {R"({"filterlog_offset":-)" + digits(10000) + R"(,"suricata_offset":42})", -1, 42},
      {R"({"x":)" + nested(5000, "[", "", "]") + R"(,"suricata_offset":42})", -1, -1},
      {R"({"filterlog_offset":5,"suricata_offset":6})" + "\0"s, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 80));
    writeFile(path, c.content);
    ResumeState s = loadState(path);
    EXPECT_EQ(s.filterLog.offset, c.filterLog);
    EXPECT_EQ(s.suricata.offset, c.suricata);
  }
}

TEST(HostileState, GibibyteFileIsNotReadIntoMemory) {
  TempDir dir;
  std::string path = dir.file("state.json");
  {
    // Sparse: a gibibyte of size without the disk space, with real garbage at its start.
    std::mt19937 rng(5);
    writeFile(path, garbage(rng, 4 * kMiB));
    ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);
  }
  size_t before = peakRss();
  ResumeState s = loadState(path);
  EXPECT_EQ(s.filterLog.offset, -1);
  EXPECT_EQ(s.suricata.offset, -1);
  EXPECT_LT(peakRss() - before, 64 * kMiB);
}

}  // namespace
}  // namespace agent
