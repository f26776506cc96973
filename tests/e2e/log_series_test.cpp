// What belongs to a log, end to end with the built agent and the ingest sink: the name, its
// rotations and its day files are read; the other files a firewall keeps beside the logs
// (backups, editor files, another log's stem, compressed rotations, a compressed file under a
// rotation's name) never are, and a compressed rotation is said once in the log.
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "lines/numbering.h"
#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(60);
constexpr int64_t kReal = 20;  // numbers [0, kReal) of each source are its log's lines

std::string alerts(int64_t from, int64_t to) {
  std::string text;
  for (int64_t id = from; id < to; ++id) text += numberedAlertLine(id);
  return text;
}

// The numbers that arrived, per source, and the events that carry none (a binary read).
struct Arrived {
  std::set<int64_t> filterLog;
  std::set<int64_t> eve;
  size_t unnumbered = 0;
};

Arrived arrived(const SinkProcess& sink) {
  Arrived a;
  for (const SinkEvent& e : sink.events()) {
    if (e.integers.count("signature_id") != 0) {
      a.eve.insert(e.integers.at("signature_id"));
    } else if (int64_t seq = lines::sequenceAfter(e.text("FilterlogRaw"), lines::kLabelMarker);
               seq >= 0) {
      a.filterLog.insert(seq);
    } else if (e.has("FilterlogRaw") || e.has("event_type")) {
      ++a.unnumbered;
    }
  }
  return a;
}

TEST(LogSeries, OnlyTheLogsOwnFilesAreRead) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  TempDir eveDir;
  const std::string eve = eveDir.file("eve.json");
  writeFile(eve, "");
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .extraMembers = fmt::format(R"("suricata_eve_path": "{}")", eve)});
  writeFile(setup.state, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");
  const std::string gzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  struct Stranger {
    std::string path;
    std::string head;  // before the numbered lines
  };
  const std::vector<Stranger> strangers = {
      {setup.log + "~", ""},
      {setup.log + ".bak", ""},
      {setup.log + ".swp", ""},
      {setup.log + ".tmp", ""},
      {setup.dir.file("filter-old.log"), ""},       // another stem
      {setup.dir.file("filter-events.jsonl"), ""},  // as a sink's output beside a log
      {setup.dir.file("filter_20261215.log.tgz"), ""},
      {setup.log + ".1.Z", ""},
      {setup.log + ".2.zst", ""},
      {setup.log + ".3", gzip + "\n"},
      {setup.log + ".4", "BZh91AY&SY\n"},
      {setup.log + ".5", std::string("\xfd"
                                     "7zXZ\0\n",
                                     7)},
      {setup.log + ".6", "\x28\xb5\x2f\xfd\n"},
      {setup.log + ".7", "\x1f\x9d\x90\n"},
      {eve + "~", ""},
      {eve + ".bak", ""},
      {eveDir.file("eve-tls.json"), ""},
      {eve + ".1.gz", ""},
      {eve + ".2", gzip + "\n"},
  };
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  for (size_t i = 0; i < strangers.size(); ++i) {
    const Stranger& s = strangers[i];
    const int64_t first = 1000 + 100 * static_cast<int64_t>(i);
    const bool isEve = s.path.rfind(eveDir.path().string(), 0) == 0;
    writeFile(s.path, s.head + (isEve ? alerts(first, first + 10)
                                      : numberedFilterLogLines(first, first + 10)));
  }
  // The real rotations beside them: renamed with a late line, and a new file under the name.
  writeFile(setup.log, numberedFilterLogLines(0, 10));
  writeFile(eve, alerts(0, 10));
  std::this_thread::sleep_for(seconds(2));
  std::filesystem::rename(setup.log, setup.log + ".0");
  std::filesystem::rename(eve, eve + ".0");
  writeFile(setup.log + ".0", numberedFilterLogLine(10), true);
  writeFile(eve + ".0", numberedAlertLine(10), true);
  writeFile(setup.log, numberedFilterLogLines(11, kReal));
  writeFile(eve, alerts(11, kReal));

  ASSERT_TRUE(sink->waitForEvents(2 * kReal, kWait)) << agent->output();
  std::this_thread::sleep_for(seconds(3));  // three looks beside the names more
  const Arrived a = arrived(*sink);
  std::set<int64_t> real;
  for (int64_t n = 0; n < kReal; ++n) real.insert(n);
  EXPECT_EQ(a.filterLog, real);
  EXPECT_EQ(a.eve, real);
  EXPECT_EQ(a.unnumbered, 0u);
  for (size_t i = 0; i < strangers.size(); ++i) {
    const int64_t first = 1000 + 100 * static_cast<int64_t>(i);
    EXPECT_EQ(a.filterLog.count(first) + a.eve.count(first), 0u)
        << strangers[i].path << " was read";
  }
  // Said once for each source, whatever the number of compressed files.
  for (const char* source : {"filterlog", "suricata"}) {
    EXPECT_EQ(agent->countLines(std::regex(std::string("^.{20}") + source + ": .* is compressed")),
              1u)
        << source << "\n"
        << agent->output();
  }
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
