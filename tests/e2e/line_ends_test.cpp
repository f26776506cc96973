// Where a line ends, end to end: the built agent follows a filter log and an EVE file at once
// and ships to the ingest sink.
//
// A run of NUL bytes (what a power cut leaves where a file's last writes were) ends the line
// before it and is skipped with one log line; the record after it arrives whole, however long
// the run. And max_line_bytes bounds a line's text without its newline: a line exactly that
// long is kept.

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>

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

using std::chrono::seconds;

constexpr auto kWait = seconds(20);

std::string withoutNewline(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// What the sink received: filter log events by the number in their raw line (each with that
// raw line), and alerts by signature id, each with how often it arrived.
struct Received {
  std::map<int64_t, std::string> filterRaw;
  std::map<int64_t, int> alerts;
};

Received received(const SinkProcess& sink) {
  static const std::regex kSeq(",lbl([0-9]+),");
  Received r;
  for (const SinkEvent& e : sink.events()) {
    if (e.integers.count("signature_id") != 0) {
      ++r.alerts[e.integers.at("signature_id")];
      continue;
    }
    const std::string raw = e.text("FilterlogRaw");
    std::smatch m;
    if (std::regex_search(raw, m, kSeq)) r.filterRaw[std::stoll(m[1])] = raw;
  }
  return r;
}

std::unique_ptr<SinkProcess> startedSink() {
  auto [sink, err] = SinkProcess::Start();
  EXPECT_FALSE(err) << err.message();
  return std::move(sink);
}

AgentSettings settingsFor(const std::string& eve, int64_t maxLineBytes) {
  return AgentSettings{
      .binary = AGENT_BINARY,
      .batchSize = 50,
      .agentId = "fw-line-ends",
      .extraMembers =
          fmt::format(R"("suricata_eve_path": "{}", "max_line_bytes": {})", eve, maxLineBytes)};
}

TEST(LineEnds, NulRunEndsTheLineBeforeItAndTheRecordAfterArrivesWhole) {
  struct Case {
    const char* name;
    bool partialBefore;  // the run follows the first half of a record, not a whole one
    size_t runBytes;
    int64_t maxLineBytes;  // 0: the default
  };
  const Case cases[] = {
      {"a 4 KiB run after whole records", false, 4096, 0},
      {"a run after a record cut short", true, 4096, 0},
      {"a run longer than max_line_bytes after a record cut short", true, 10000, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = startedSink();
    ASSERT_TRUE(sink);
    TempDir eveDir;
    const std::string eve = eveDir.file("eve.json");
    AgentSetup setup(*sink, settingsFor(eve, c.maxLineBytes));
    writeFile(setup.state, stateFileText(0, 0));

    // Records 0-9, record 10 cut short or whole, the run, records 11-20.
    const std::string run(c.runBytes, '\0');
    std::string filterLog = numberedFilterLogLines(0, 10);
    std::string alerts;
    for (int64_t seq = 0; seq < 10; ++seq) alerts += numberedAlertLine(seq);
    const std::string filterCut = numberedFilterLogLine(10).substr(0, 150);
    const std::string alertCut = numberedAlertLine(10).substr(0, 150);
    if (c.partialBefore) {
      filterLog += filterCut;
      alerts += alertCut;
    } else {
      filterLog += numberedFilterLogLine(10);
      alerts += numberedAlertLine(10);
    }
    const int64_t filterRunAt = static_cast<int64_t>(filterLog.size());
    const int64_t eveRunAt = static_cast<int64_t>(alerts.size());
    filterLog += run + numberedFilterLogLines(11, 21);
    alerts += run;
    for (int64_t seq = 11; seq < 21; ++seq) alerts += numberedAlertLine(seq);
    writeFile(setup.log, filterLog);
    writeFile(eve, alerts);

    auto agent = setup.start();
    ASSERT_TRUE(agent);
    // Every whole record, and the cut record's head as it is (the filter log ships it; the
    // alert's head is no JSON).
    auto complete = [&] {
      Received r = received(*sink);
      for (int64_t seq = 0; seq < 21; ++seq) {
        if (seq == 10 && c.partialBefore) {
          if (r.filterRaw.count(10) == 0 || r.alerts.count(10) != 0) return false;
        } else if (r.filterRaw.count(seq) == 0 || r.alerts.count(seq) == 0) {
          return false;
        }
      }
      return true;
    };
    EXPECT_TRUE(waitUntil(complete, kWait)) << agent->output();
    Received r = received(*sink);
    for (const auto& [seq, raw] : r.filterRaw) {
      const std::string want =
          seq == 10 && c.partialBefore ? filterCut : withoutNewline(numberedFilterLogLine(seq));
      // Not EXPECT_EQ: a raw line glued to the run would print 4 KiB of escapes.
      EXPECT_TRUE(raw == want) << "filter log record " << seq << " has " << raw.size()
                               << " bytes, not " << want.size();
    }
    for (const auto& [id, times] : r.alerts) EXPECT_EQ(times, 1) << "alert " << id;

    for (const auto& [source, path, at] :
         {std::tuple{"filterlog", setup.log, filterRunAt}, std::tuple{"suricata", eve, eveRunAt}}) {
      EXPECT_EQ(agent->countLines(fmt::format("{}: {} NUL bytes at offset {} of {}: skipped",
                                              source, c.runBytes, at, path)),
                1u)
          << agent->output();
    }
    expectCleanStop(*agent);
  }
}

// Lines of max_line_bytes - 1, max_line_bytes and max_line_bytes + 1 bytes, newline not
// counted, in both sources: the first two are shipped, the third is skipped with its log line.
TEST(LineEnds, MaxLineBytesCountsTheTextWithoutItsNewline) {
  constexpr int64_t kMax = 1000;
  auto sink = startedSink();
  ASSERT_TRUE(sink);
  TempDir eveDir;
  const std::string eve = eveDir.file("eve.json");
  AgentSetup setup(*sink, settingsFor(eve, kMax));
  writeFile(setup.state, stateFileText(0, 0));

  // Record `seq` padded to `length` bytes before its newline.
  auto filterLine = [](int64_t seq, int64_t length) {
    std::string line = withoutNewline(numberedFilterLogLine(seq));
    line.resize(static_cast<size_t>(length), 'p');
    return line + "\n";
  };
  auto alertLine = [](int64_t seq, int64_t length) {
    std::string line = withoutNewline(numberedAlertLine(seq));
    const std::string head = R"({"pad":")";
    const size_t pad = static_cast<size_t>(length) - (line.size() - 1) - head.size() - 2;
    return head + std::string(pad, 'p') + "\"," + line.substr(1) + "\n";
  };
  const int64_t lengths[] = {kMax - 1, kMax, kMax + 1};
  std::string filterLog;
  std::string alerts;
  for (int64_t seq = 0; seq < 3; ++seq) {
    filterLog += filterLine(seq, lengths[seq]);
    alerts += alertLine(seq, lengths[seq]);
  }
  ASSERT_EQ(alerts.size(), filterLog.size());
  const int64_t overlongAt = static_cast<int64_t>(2 * kMax + 1);
  filterLog += numberedFilterLogLine(3);
  alerts += numberedAlertLine(3);
  writeFile(setup.log, filterLog);
  writeFile(eve, alerts);

  auto agent = setup.start();
  ASSERT_TRUE(agent);
  auto lastArrived = [&] {
    Received r = received(*sink);
    return r.filterRaw.count(3) != 0 && r.alerts.count(3) != 0;
  };
  ASSERT_TRUE(waitUntil(lastArrived, kWait)) << agent->output();
  Received r = received(*sink);
  EXPECT_EQ(r.filterRaw.size(), 3u);
  EXPECT_EQ(r.alerts.size(), 3u);
  for (int64_t seq : {0, 1}) {
    EXPECT_EQ(r.filterRaw[seq], withoutNewline(filterLine(seq, lengths[seq])));
    EXPECT_EQ(r.alerts.count(seq), 1u) << "alert " << seq;
  }
  for (const auto& [source, path] :
       {std::pair{"filterlog", setup.log}, std::pair{"suricata", eve}}) {
    EXPECT_EQ(agent->countLines(fmt::format("{}: line at offset {} of {} is {} bytes long, over "
                                            "max_line_bytes ({}): skipped",
                                            source, overlongAt, path, kMax + 2, kMax)),
              1u)
        << agent->output();
  }
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
