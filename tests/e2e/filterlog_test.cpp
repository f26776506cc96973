// The filter log source end to end: from lines in a real file to the events the ingest
// sink accepted, across restarts, an outage and HTTPS with a private CA.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;
using Fields = std::map<std::string, std::string>;

// Given to each wait separately, so a test with several waits can run well past 20 seconds before
// it fails.
constexpr auto kWait = seconds(20);

// The +02:00 offset and the trailing zero of the fraction both matter: 13:45:10.120+02:00 must
// come out as 11:45:10.12Z, which checks the conversion to UTC and the shortened fraction
// together.
const std::string kExampleLine =
    "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
    "96,,,lbl96,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
    "4242,22,0,S,1000,,1460,,mss";
// Used by two tests with opposite outcomes: no event under the default settings, one event once
// filterlog_skip_pass is false. Its time is already UTC and has no fraction, so the event must
// carry it unchanged.
const std::string kIPv6PassLine =
    "<134>1 2024-05-01T13:45:11Z fw1 filterlog 12345 - [meta] "
    "12,,,lbl12,igb1,match,pass,out,6,0x0,0x0,64,udp,17,76,2001:db8::10,2001:db8:1::53,4242,53,76";
// This header has neither a year nor a zone, so no fixed timestamp can be expected; the event is
// checked against the time of handling instead.
const std::string kRfc3164Line =
    "May  1 13:45:12 fw1 filterlog[12345]: "
    "5,,,lbl5,vtnet1,match,block,in,4,0x0,,128,1234,0,none,17,udp,78,203.0.113.5,192.0.2.255,"
    "137,137,58";
// Not a filterlog record, so its event has the common members and the raw line but no parsed
// field.
const std::string kCronLine = "<13>1 2024-05-01T13:45:13Z fw1 cron 4242 - - job started";

// An IPv4 TCP record of 22 fields (the last is the destination port), told apart by its rule
// number.
std::string tcpLine(int rule, std::string_view action, std::string_view ttl = "64") {
  // The record stops at the destination port so that a carriage return added by a test case lands
  // directly behind that field. The rule number appears twice, as number and label, and keeps the
  // raw lines distinct, which eventsByRawLine needs.
  return fmt::format(
      "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
      "{},,,lbl{},vtnet0,match,{},in,4,0x0,,{},1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
      "4242,22",
      rule, rule, action, ttl);
}

// The parsed fields expected from tcpLine called with the same arguments. The constants here
// repeat those in that format string, and the two default TTLs must agree, so change both
// functions together.
Fields tcpFields(int rule, std::string_view action, std::string_view ttl = "64") {
  Fields f = {{"rule_number", std::to_string(rule)},
              {"interface", "vtnet0"},
              {"reason", "match"},
              {"action", std::string(action)},
              {"direction", "in"},
              {"ip_version", "4"},
              {"protocol", "tcp"},
              {"length", "60"},
              {"src_ip", "198.51.100.23"},
              {"dest_ip", "192.0.2.10"},
              {"src_port", "4242"},
              {"dest_port", "22"}};
  // An empty TTL in the record means the event has no ttl member at all, not one with an empty
  // text.
  if (!ttl.empty()) f["ttl"] = std::string(ttl);
  return f;
}

// Every member of a filter log event: the common ones, the raw line and the parsed fields.
Fields filterLogEvent(const std::string& agentId, const std::string& raw,
                      const std::string& timestamp, Fields fields) {
  // The map was taken by value, so the caller's fields stay as they were. An empty map gives
  // exactly the seven members set here, as for the cron line.
  fields["@timestamp"] = timestamp;
  fields["Channel"] = "OPNsenseFilter";
  fields["Provider"] = "filterlog";
  fields["agent.id"] = agentId;
  fields["agent.os"] = "opnsense";
  // The name is looked up in the test process, which works because the agent runs on the same
  // host.
  fields["Computer"] = hostName();
  fields["FilterlogRaw"] = raw;
  return fields;
}

// An event timestamp ("2024-05-01T13:45:10.12Z") as a point in time.
std::optional<std::chrono::system_clock::time_point> parseEventTime(const std::string& text) {
  // Only the UTC form ending in Z matches, so a time that kept an offset such as +02:00 gives
  // nullopt. The fraction is optional and has one to nine digits, which fits the padding to
  // nanoseconds below.
  static const std::regex kForm(
      R"(^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(\.[0-9]{1,9})?Z$)");
  std::smatch m;
  if (!std::regex_match(text, m, kForm)) return std::nullopt;
  using namespace std::chrono;
  const sys_days date = year(std::stoi(m[1])) / month(std::stoi(m[2])) / day(std::stoi(m[3]));
  std::string fraction = m[7].matched ? m[7].str().substr(1) : "";
  // Padding on the right turns the digits into nanoseconds: ".12" becomes "12", then "120000000",
  // which is 120 ms. Without a fraction the empty text becomes nine zeros and adds nothing.
  fraction.resize(9, '0');
  const nanoseconds since = hours(std::stoi(m[4])) + minutes(std::stoi(m[5])) +
                            seconds(std::stoi(m[6])) + nanoseconds(std::stoll(fraction));
  // The system clock may tick more coarsely than a nanosecond, so the sum needs an explicit cast
  // to its duration.
  return time_point_cast<system_clock::duration>(date + since);
}

// SetUp gives each test a running sink that accepts events. A test that needs other options calls
// startSink again, and must do so before building its AgentSetup, which is made from the sink in
// place at that moment.
class FilterLogSource : public ::testing::Test {
 protected:
  void SetUp() override { startSink(); }

  // Returns void because the ASSERT macros require it. When this fails inside SetUp, GoogleTest
  // does not run the test body, so tests can use the sink without checking it.
  void startSink(SinkOptions options = {}) {
    auto [s, err] = SinkProcess::Start(std::move(options));
    ASSERT_FALSE(err) << err.message();
    // Replaces any earlier sink, which is destroyed only now, after the new one has started.
    sink = std::move(s);
  }

  // Indexes the accepted events by the line they came from, so that cases can be looked up
  // whatever the order of arrival. A line delivered twice fails the test here, since a map would
  // otherwise hide it.
  std::map<std::string, SinkEvent> eventsByRawLine() {
    std::map<std::string, SinkEvent> byRaw;
    for (SinkEvent& e : sink->events()) {
      // Copied out first, because the event itself is moved into the map on the next line.
      const std::string raw = e.text("FilterlogRaw");
      EXPECT_TRUE(byRaw.emplace(raw, std::move(e)).second) << "twice: " << raw;
    }
    return byRaw;
  }

  std::unique_ptr<SinkProcess> sink;
};

TEST_F(FilterLogSource, ShipsEachKindOfLineAsItsEvent) {
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .agentId = "agent-7"});
  struct Case {
    std::string name;
    std::string line;             // without its line feed
    std::optional<Fields> event;  // every member; nullopt: no event
  };
  // A marker, not a time: an expected event holding it has its timestamp checked against a time
  // window rather than for equality.
  const std::string kNow = "the time of handling";
  // All nine lines go into one file and one agent run, and seven of them must give an event. Each
  // line has to be unique, as it is the key for finding its event. In the carriage return case the
  // raw text keeps the "\r" while dest_port must be a plain "22".
  const Case cases[] = {
      {"IPv4 TCP block", kExampleLine,
       filterLogEvent("agent-7", kExampleLine, "2024-05-01T11:45:10.12Z",
                      {{"rule_number", "96"},
                       {"interface", "vtnet0"},
                       {"reason", "match"},
                       {"action", "block"},
                       {"direction", "in"},
                       {"ip_version", "4"},
                       {"ttl", "64"},
                       {"protocol", "tcp"},
                       {"length", "60"},
                       {"src_ip", "198.51.100.23"},
                       {"dest_ip", "192.0.2.10"},
                       {"src_port", "4242"},
                       {"dest_port", "22"}})},
      {"pass is skipped by default", kIPv6PassLine, std::nullopt},
      {"Pass is no pass", tcpLine(2, "Pass"),
       filterLogEvent("agent-7", tcpLine(2, "Pass"), "2024-05-01T11:45:10.12Z",
                      tcpFields(2, "Pass"))},
      {"PASS is no pass", tcpLine(3, "PASS"),
       filterLogEvent("agent-7", tcpLine(3, "PASS"), "2024-05-01T11:45:10.12Z",
                      tcpFields(3, "PASS"))},
      {"no filterlog record", kCronLine,
       filterLogEvent("agent-7", kCronLine, "2024-05-01T13:45:13Z", {})},
      {"blank line", "", std::nullopt},
      {"carriage return before the line feed", tcpLine(4, "block") + "\r",
       filterLogEvent("agent-7", tcpLine(4, "block") + "\r", "2024-05-01T11:45:10.12Z",
                      tcpFields(4, "block"))},
      {"empty TTL field", tcpLine(5, "block", ""),
       filterLogEvent("agent-7", tcpLine(5, "block", ""), "2024-05-01T11:45:10.12Z",
                      tcpFields(5, "block", ""))},
      {"RFC 3164", kRfc3164Line,
       filterLogEvent("agent-7", kRfc3164Line, kNow,
                      {{"rule_number", "5"},
                       {"interface", "vtnet1"},
                       {"reason", "match"},
                       {"action", "block"},
                       {"direction", "in"},
                       {"ip_version", "4"},
                       {"ttl", "128"},
                       {"protocol", "udp"},
                       {"length", "78"},
                       {"src_ip", "203.0.113.5"},
                       {"dest_ip", "192.0.2.255"},
                       {"src_port", "137"},
                       {"dest_port", "137"}})},
  };
  std::string content;
  size_t expected = 0;
  for (const Case& c : cases) {
    content += c.line + "\n";
    expected += c.event ? 1 : 0;
  }

  // Lower bound for the time of handling; it has to be taken before the agent can see the lines.
  const auto beforeWrite = std::chrono::system_clock::now();
  writeFile(setup.log, content);  // read from offset 0, the saved position
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(expected, kWait)) << agent->output();
  // Upper bound for the time of handling, valid because the expected number of events has arrived
  // by now.
  const auto arrivedBefore = std::chrono::system_clock::now();
  // The saved offset never passes a line whose event the sink has not accepted: at the end
  // of the file, any event the lines gave is in.
  waitForSavedEnd(setup.state, setup.log);

  std::map<std::string, SinkEvent> events = eventsByRawLine();
  EXPECT_EQ(events.size(), expected);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = events.find(c.line);
    if (!c.event) {
      EXPECT_EQ(it, events.end());
      continue;
    }
    ASSERT_NE(it, events.end());
    const SinkEvent& e = it->second;
    // Every value the source puts into an event is a text.
    EXPECT_TRUE(e.integers.empty() && e.lists.empty()) << e.json;
    // Copies, as the timestamp may be removed from both sides below.
    Fields want = *c.event;
    Fields got = e.texts;
    if (want["@timestamp"] == kNow) {
      // Should the event lack a timestamp, the lookup gives an empty text, which does not parse,
      // and the assertion below ends the test.
      auto at = parseEventTime(got["@timestamp"]);
      ASSERT_TRUE(at) << got["@timestamp"];
      EXPECT_GE(*at, beforeWrite);
      EXPECT_LE(*at, arrivedBefore);
      want.erase("@timestamp");
      got.erase("@timestamp");
    }
    // Compares whole maps, so a member too many fails just as a missing or wrong one does.
    EXPECT_EQ(got, want);
  }

  // On the wire: members in byte order, compact, with <, > and & escaped.
  EXPECT_EQ(events[kExampleLine].json,
            R"({"@timestamp":"2024-05-01T11:45:10.12Z","Channel":"OPNsenseFilter","Computer":")" +
                hostName() +
                R"(","FilterlogRaw":"\u003c134\u003e1 2024-05-01T13:45:10.120+02:00 fw1 filterlog )"
                R"(12345 - [meta] 96,,,lbl96,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,)"
                R"(198.51.100.23,192.0.2.10,4242,22,0,S,1000,,1460,,mss","Provider":"filterlog",)"
                R"("action":"block","agent.id":"agent-7","agent.os":"opnsense",)"
                R"("dest_ip":"192.0.2.10","dest_port":"22","direction":"in","interface":"vtnet0",)"
                R"("ip_version":"4","length":"60","protocol":"tcp","reason":"match",)"
                R"("rule_number":"96","src_ip":"198.51.100.23","src_port":"4242","ttl":"64"})");
  expectCleanStop(*agent);
}

TEST_F(FilterLogSource, ShipsPassedPacketsWhenSkipPassIsOff) {
  // The extra members are spliced in as JSON text, so they carry their own quotes but no
  // surrounding braces.
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .agentId = "agent-7",
                           .extraMembers = R"("filterlog_skip_pass": false)"});
  writeFile(setup.log, kIPv6PassLine + "\n");
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(1, kWait)) << agent->output();
  std::vector<SinkEvent> events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].texts, filterLogEvent("agent-7", kIPv6PassLine, "2024-05-01T13:45:11Z",
                                            {{"rule_number", "12"},
                                             {"interface", "igb1"},
                                             {"reason", "match"},
                                             {"action", "pass"},
                                             {"direction", "out"},
                                             {"ip_version", "6"},
                                             {"ttl", "64"},
                                             {"protocol", "udp"},
                                             {"protocol_id", "17"},
                                             {"length", "76"},
                                             {"src_ip", "2001:db8::10"},
                                             {"dest_ip", "2001:db8:1::53"}}));
  // Twelve parsed fields plus the seven that filterLogEvent adds.
  EXPECT_EQ(events[0].texts.size(), 19u);
  expectCleanStop(*agent);
}

TEST_F(FilterLogSource, ResumesFromTheSavedOffsetAfterARestart) {
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  // Follows the same sink across both agent runs, so its count covers everything delivered before
  // and after the restart.
  DeliveredSequences delivered(sink->outPath(), 10);
  writeFile(setup.log, numberedFilterLogLines(0, 5));
  {
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(delivered.waitForFirst(5, kWait)) << delivered.describeMissing(5);
    // Every event was accepted, so the next save holds the end of the file.
    waitForSavedEnd(setup.state, setup.log);
    const int64_t end = fileSize(setup.log);
    expectCleanStop(*agent);
    EXPECT_EQ(readSavedOffsets(setup.state), (SavedOffsets{end, -1}));
  }
  // Written while the agent was stopped.
  writeFile(setup.log, numberedFilterLogLines(5, 10), true);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(10);
  waitForSavedEnd(setup.state, setup.log);
  const int64_t end = fileSize(setup.log);
  expectCleanStop(*agent);
  // The wait can end as soon as all ten numbers are seen; reading the sink's output again after
  // the stop also counts any late duplicate.
  delivered.refresh();
  // Lines 0-4 were not read again.
  EXPECT_EQ(delivered.events(), 10);
  EXPECT_EQ(readSavedOffsets(setup.state), (SavedOffsets{end, -1}));
}

TEST_F(FilterLogSource, StartsAtTheEndOfTheLogWithoutAStateFile) {
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  // AgentSetup provides a state file whose saved position is 0, and with it the old lines would be
  // read.
  std::filesystem::remove(setup.state);
  // Numbers 10 and up lie outside the expected range: they count as unnumbered if shipped.
  writeFile(setup.log, numberedFilterLogLines(10, 13));
  const int64_t oldEnd = fileSize(setup.log);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  // The first save comes after the first drain: the follower holds its position by then.
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup.state).has_value(); }, kWait));
  EXPECT_EQ(readSavedOffsets(setup.state), (SavedOffsets{oldEnd, -1}));

  // Must come after the position is known to be saved: lines added earlier could fall before the
  // end at which the agent starts, and would be skipped.
  writeFile(setup.log, numberedFilterLogLines(0, 3), true);
  DeliveredSequences delivered(sink->outPath(), 3);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(3);
  EXPECT_EQ(delivered.events(), 3);
  EXPECT_EQ(delivered.unnumbered(), 0);
  expectCleanStop(*agent);
}

// Missing at start (a boot before the log's first write, or a start in a rotation's gap):
// said once, heartbeats go on, and the log is followed from its start once it is there.
TEST_F(FilterLogSource, MissingLogIsReportedOnceThenFollowedOnceThere) {
  // With a one-second interval, the two heartbeats awaited below come quickly while the log is
  // still missing.
  AgentSetup setup(*sink, {.binary = AGENT_BINARY, .heartbeatIntervalSeconds = 1});
  std::filesystem::remove(setup.log);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  const std::string failure = fmt::format(
      "filterlog: open {}: no such file or directory (wrong filterlog_path for your OPNsense "
      "version, or does the agent need root?)",
      setup.log);
  ASSERT_TRUE(agent->waitForLine(failure, kWait)) << agent->output();
  ASSERT_TRUE(sink->waitForHeartbeats(2, kWait)) << agent->output();
  writeFile(setup.log, numberedFilterLogLine(0));
  DeliveredSequences delivered(sink->outPath(), 1);
  EXPECT_TRUE(delivered.waitForAll(kWait)) << agent->output();
  expectCleanStop(*agent);

  const std::vector<std::string> messages = logMessages(*agent);
  // Counted after the stop, over the whole run, and by equality with the full message, so a repeat
  // at any point is caught.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), failure), 1) << agent->output();
  // The offset equals the length of the one line written, so the new file was read from its
  // beginning to its end.
  EXPECT_EQ(readSavedOffsets(setup.state),
            (SavedOffsets{static_cast<int64_t>(numberedFilterLogLine(0).size()), -1}));
}

TEST_F(FilterLogSource, LinesRefusedBeforeAStopArriveAfterTheRestart) {
  SinkOptions refusing;
  refusing.extraArgs = {"--refuse", "503"};
  startSink(refusing);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  writeFile(setup.log, numberedFilterLogLines(0, 20));
  {
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    // Stopping only after a refused attempt makes sure that events were in flight and unaccepted
    // at the stop, rather than never sent.
    ASSERT_TRUE(agent->waitForLine(
        std::regex(
            R"(send failed \([0-9]+ events\), retrying in 1(\.[0-9]+)?s: /v1/events: server )"
            R"(returned 503 Service Unavailable$)"),
        kWait))
        << agent->output();
    expectCleanStop(*agent);
  }
  // Nothing was accepted, so the saved position stays before every line.
  EXPECT_EQ(readSavedOffsets(setup.state), (SavedOffsets{0, -1}));

  // The same sink process starts accepting, so the agent's setup stays valid for the second run.
  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), 20);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(20);
  waitForSavedEnd(setup.state, setup.log);
  expectCleanStop(*agent);
  delivered.refresh();
  // Exactly 20: nothing lost to the refusal, and nothing sent twice after the restart.
  EXPECT_EQ(delivered.events(), 20);
}

// Plain and gzip bodies alike; with gzip every batch goes compressed and heartbeats plain.
TEST_F(FilterLogSource, ShipsOverHttpsTrustingTheConfiguredCa) {
  TempDir pkiDir;
  const TestPki pki = makeTestPki(pkiDir.path().string());
  // Each round gets its own sink, log and state, so the counters read at the end belong to that
  // compression setting alone. The certificates are shared, as their directory outlives the loop.
  for (const std::string compression : {"none", "gzip"}) {
    SCOPED_TRACE(compression);
    SinkOptions https;
    https.certPath = pki.serverCert;
    https.keyPath = pki.serverKey;
    startSink(https);
    ASSERT_TRUE(sink->url().starts_with("https://")) << sink->url();
    AgentSetup setup(*sink,
                     {.binary = AGENT_BINARY,
                      .heartbeatIntervalSeconds = 1,
                      .extraMembers = fmt::format(R"("ca_cert_path": "{}", "compression": "{}")",
                                                  pki.caCert, compression)});
    writeFile(setup.log, numberedFilterLogLines(0, 300));
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    DeliveredSequences delivered(sink->outPath(), 300);
    ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(300) << agent->output();
    // Makes sure a heartbeat also went over HTTPS before the output is searched for failures.
    ASSERT_TRUE(sink->waitForHeartbeats(1, kWait)) << agent->output();
    expectCleanStop(*agent);
    // No send or heartbeat failed on the way.
    EXPECT_EQ(agent->countLines("failed"), 0u) << agent->output();
    auto batches = sink->stat("batches");
    auto gzipBatches = sink->stat("gzip_batches");
    ASSERT_FALSE(batches.err || gzipBatches.err);
    // At least three batches for 300 events, so the compression check below covers several
    // requests and not a single one.
    EXPECT_GE(batches.value, 3u);
    EXPECT_EQ(gzipBatches.value, compression == "gzip" ? batches.value : 0u);
    if (compression == "gzip") {
      // The division by 300 gives whole bytes per event, so the limit of 250 allows fewer than
      // 75,000 bytes in total, against some 210,000 uncompressed.
      auto wire = sink->stat("wire_bytes");
      ASSERT_FALSE(wire.err);
      // A filter log event is some 700 bytes of JSON; compressed, far less.
      EXPECT_LT(wire.value / 300, 250u) << wire.value;
    }
  }
}

}  // namespace
}  // namespace agent::testing
