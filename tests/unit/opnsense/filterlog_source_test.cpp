/*
 * Checks what a single filter log line turns into: the members of the event, its exact JSON, and
 * whether it is shipped at all. Most tests go through ship(), which has the source write the JSON,
 * parses it back with simdjson and hands over both forms, so they test what a receiver would read
 * and not the Event's inner state. One test instead sets the written JSON against the event built
 * from members, using one Event for a whole run of lines. The log lines are built from shared
 * texts, so a change to one of these reaches several tests.
 */
#include "opnsense/filterlog_source.h"

#include <simdjson.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "common/event/json_writer.h"
#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"

namespace agent {
namespace {

using Members = std::map<std::string, std::string>;

// The event the source ships for a line: its JSON, written at once, and the members that
// JSON decodes to. All of a filter log event's values are texts, and no key comes twice.
struct Shipped {
  std::string json;
  Members members;
};

// An empty result means that filterLogLineToJsonEvent refused the line, as it does for a skipped
// pass or a blank line. The checks in here are EXPECT and not ASSERT, because ASSERT returns
// without a value and so compiles only in functions that return void.
std::optional<Shipped> ship(std::string_view line, const OPNsenseConfig& cfg,
                            std::string_view hostname) {
  Event event;
  if (!filterLogLineToJsonEvent(line, cfg, hostname, event)) return std::nullopt;
  Shipped shipped;
  appendEventJson(shipped.json, event);
  // The object and its texts point into memory the parser owns, so the parser has to live until
  // the members are copied into the map.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  EXPECT_EQ(parser.parse(shipped.json).get(object), simdjson::SUCCESS) << shipped.json;
  for (auto [key, value] : object) {
    std::string_view text;
    EXPECT_EQ(value.get_string().get(text), simdjson::SUCCESS) << key;
    // emplace keeps the first value and reports false for a key already there. Without this check
    // a key written twice would vanish in the map unnoticed.
    EXPECT_TRUE(shipped.members.emplace(key, text).second) << "twice: " << key;
  }
  return shipped;
}

// Skipping is on by default, so a test that wants a pass line shipped has to ask for config(false)
// or config(std::nullopt).
OPNsenseConfig config(std::optional<bool> skipPass = true) {
  OPNsenseConfig cfg;
  cfg.AgentID = "agent-7";
  cfg.FilterLogSkipPass = skipPass;
  return cfg;
}

const std::string kTcp4 =
    "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
    "96,,,lbl96,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
    "4242,22,0,S,1000,,1460,,mss";
const std::string kUdp6Pass =
    "<134>1 2024-05-01T13:45:11Z fw1 filterlog 12345 - [meta] "
    "12,,,lbl12,igb1,match,pass,out,6,0x0,0x0,64,udp,17,76,2001:db8::10,2001:db8:1::53,4242,53,"
    "76";

// The shortest useful line: it ends at the IP version, so the action is the one thing that differs
// between cases. An empty action leaves two commas side by side, which is an empty field.
std::string withAction(const std::string& action) {
  return "<134>1 2024-05-01T13:45:11Z fw1 filterlog 1 - [meta] 1,,,l,em0,match," + action + ",in,4";
}

TEST(FilterLogLineToEvent, WorkedExample) {
  auto event = ship(kTcp4 + "\n", config(), "fw1");
  ASSERT_TRUE(event.has_value());
  // The whole map is compared, so an extra key fails the test just as a missing one does. The time
  // 13:45:10.120+02:00 comes out as 11:45:10.12Z: moved to UTC, with the trailing zero of the
  // fraction dropped.
  const Members want = {
      {"@timestamp", "2024-05-01T11:45:10.12Z"},
      {"Channel", "OPNsenseFilter"},
      {"Provider", "filterlog"},
      {"agent.id", "agent-7"},
      {"agent.os", "opnsense"},
      {"Computer", "fw1"},
      {"FilterlogRaw", kTcp4},
      {"rule_number", "96"},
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
      {"dest_port", "22"},
  };
  EXPECT_EQ(event->members, want);  // "@timestamp" the line's time, and only once

  // The wire form: members sorted, the PRI's angle brackets escaped.
  EXPECT_EQ(event->json,
            R"({"@timestamp":"2024-05-01T11:45:10.12Z","Channel":"OPNsenseFilter",)"
            R"("Computer":"fw1","FilterlogRaw":"\u003c134\u003e)" +
                kTcp4.substr(5) +
                R"(","Provider":"filterlog","action":"block","agent.id":"agent-7",)"
                R"("agent.os":"opnsense","dest_ip":"192.0.2.10","dest_port":"22",)"
                R"("direction":"in","interface":"vtnet0","ip_version":"4","length":"60",)"
                R"("protocol":"tcp","reason":"match","rule_number":"96","src_ip":"198.51.100.23",)"
                R"("src_port":"4242","ttl":"64"})");
}

TEST(FilterLogLineToEvent, PassIsSkippedOnlyWhenAskedAndOnlyExactly) {
  struct Case {
    std::string line;
    std::optional<bool> skipPass;
    bool shipped;
  };
  // Only the exact text "pass" in the action field is skipped, and only when the setting is true.
  // Other letter case or a trailing space still ships, and so does the cron line, whose "pass" is
  // plain message text and not an action.
  const Case cases[] = {
      {kUdp6Pass, true, false},
      {kUdp6Pass, false, true},
      {kUdp6Pass, std::nullopt, true},  // no value at all: nothing is skipped
      {withAction("pass"), true, false},
      {withAction("Pass"), true, true},
      {withAction("PASS"), true, true},
      {withAction("block"), true, true},
      {withAction("pass "), true, true},
      {withAction(""), true, true},  // no action field
      {"<13>1 2024-05-01T13:45:13Z fw1 cron 4242 - - pass", true, true},
  };
  for (const Case& c : cases) {
    // The decision is checked twice, first on the parsed line alone and then through the full
    // path, so that the two cannot drift apart.
    EXPECT_EQ(shouldShipFilterLogEvent(parseFilterLogLine(c.line), c.skipPass), c.shipped)
        << c.line;
    EXPECT_EQ(ship(c.line, config(c.skipPass), "fw1").has_value(), c.shipped) << c.line;
  }
}

TEST(FilterLogLineToEvent, ShippedPassCarriesItsFields) {
  auto event = ship(kUdp6Pass, config(false), "fw1");
  ASSERT_TRUE(event.has_value());
  const Members& m = event->members;
  // The exact count catches keys that nobody named here. This IPv6 line has 4242 and 53 after its
  // addresses, yet gives no src_port.
  EXPECT_EQ(m.size(), 6u + 13u);
  EXPECT_EQ(m.at("protocol_id"), "17");
  EXPECT_FALSE(m.contains("src_port"));
  EXPECT_EQ(m.at("@timestamp"), "2024-05-01T13:45:11Z");
}

// A line from another program is not dropped. The empty host name still gives a "Computer" key,
// unlike an empty field of the filter record, which gives no key.
TEST(FilterLogLineToEvent, OtherLinesGiveRawAndCommonKeysOnly) {
  const std::string cron = "<13>1 2024-05-01T13:45:13Z fw1 cron 4242 - - job started";
  auto event = ship(cron + "\n", config(), "");
  ASSERT_TRUE(event.has_value());
  const Members want = {{"@timestamp", "2024-05-01T13:45:13Z"},
                        {"Channel", "OPNsenseFilter"},
                        {"Provider", "filterlog"},
                        {"agent.id", "agent-7"},
                        {"agent.os", "opnsense"},
                        {"Computer", ""},
                        {"FilterlogRaw", cron}};
  EXPECT_EQ(event->members, want);
}

// The source writes each event's JSON in one pass, into one spent event after another:
// each must come out byte for byte as the event of members would, escapes and all.
TEST(FilterLogLineToEvent, JsonWrittenAtOnceMatchesTheEventOfMembers) {
  // Chosen to strain the escaping and the copying: quotes, a backslash, a tab, an invalid UTF-8
  // byte, the line separator U+2028, and values of 40 bytes and more. The order matters too, as a
  // long event is followed by a short one in the same Event, where leftovers would show.
  const std::string lines[] = {
      kTcp4,
      kUdp6Pass,
      withAction("pass"),
      "<13>1 2024-05-01T13:45:13Z fw1 cron 4242 - - job started",
      "",
      kTcp4 + "\r",
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 1 - [meta] "
      "7,,,lbl<&>\"\\,igb0\xFF,match,block,in,4,0x0,,64,1,0,DF,6,tcp,60,10.0.0.1,"
      "10.0.0.2\t,1,\xE2\x80\xA8,0",
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 1 - [meta] " + std::string(40, 'r') +
          ",,,l,an-interface-name-longer-than-32-bytes,match,block,in,6,0x00,0x00000,64,"
          "udp,17,76,2001:db8:1234:5678:9abc:def0:1234:5678,2001:db8::1,1,2,3",
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog[123]: 5,,,l,em0,match,block,out,4",
  };
  for (std::string_view hostname : {"fw1", "", "fw\"<1>\xFF"}) {
    // Skipping is off, so the pass lines are compared too. Only the empty line gives no event.
    OPNsenseConfig cfg = config(false);
    if (hostname.empty()) cfg.AgentID = "agent\\&\n";  // escapes in the agent's own texts too
    Event reused;
    for (const std::string& line : lines) {
      SCOPED_TRACE(line);
      std::optional<Event> members = filterLogLineToEvent(line, cfg, hostname);
      reused.token.start = 7;  // a spent event's token must not ship again
      ASSERT_EQ(filterLogLineToJsonEvent(line, cfg, hostname, reused), members.has_value());
      // Checked before the continue below, so the token must be cleared even when the line gives
      // no event.
      EXPECT_EQ(reused.token.start, 0);
      if (!members) continue;
      std::string want, got;
      appendEventJson(want, *members);
      appendEventJson(got, reused);
      EXPECT_EQ(got, want);
      // And back to members, as a spent event of the other kind.
      ASSERT_TRUE(filterLogLineToEvent(line, cfg, hostname, reused));
      // appendEventJson adds to the end of the string, so the text of the first comparison has to
      // go.
      got.clear();
      appendEventJson(got, reused);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(FilterLogLineToEvent, BlankLinesGiveNothing) {
  // The size is printed on failure because the lines themselves would not be visible.
  for (std::string_view line : {"", "\n", "\n\n"}) {
    EXPECT_FALSE(ship(line, config(), "fw1").has_value()) << line.size();
  }
  // Only line feeds are removed: a lone carriage return is a line of its own.
  auto cr = ship("\r\n", config(), "fw1");
  ASSERT_TRUE(cr.has_value());
  EXPECT_EQ(cr->members.at("FilterlogRaw"), "\r");
}

// The last field is "2000\r" in the line. The port must come out as "2000", while the raw text
// keeps the byte.
TEST(FilterLogLineToEvent, CarriageReturnStaysInRawOnly) {
  const std::string line =
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 1 - [meta] "
      "7,,,lbl,em0,match,block,in,4,0x0,,,1,0,none,6,tcp,60,192.0.2.1,192.0.2.2,1000,2000\r";
  auto event = ship(line + "\n", config(), "fw1");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->members.at("FilterlogRaw"), line);
  EXPECT_EQ(event->members.at("dest_port"), "2000");
  EXPECT_FALSE(event->members.contains("ttl"));  // empty field, no key
}

TEST(FilterLogLineToEvent, Rfc3164LineGetsTheTimeOfHandling) {
  const std::string line =
      "May  1 13:45:12 fw1 filterlog[12345]: "
      "5,,,lbl5,vtnet1,match,block,in,4,0x0,,128,1234,0,none,17,udp,78,203.0.113.5,192.0.2.255,"
      "137,137,58";
  // This form of line has no year and no zone, so the event takes the clock's time. Readings
  // before and after the call give the range it must fall in.
  UtcTime before = nowUtc();
  auto event = ship(line, config(), "fw1");
  UtcTime after = nowUtc();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->members.at("src_port"), "137");
  auto t = parseTimestamp(event->members.at("@timestamp"), TimeForm::Rfc3339);
  ASSERT_TRUE(t.has_value());
  // Pairs compare seconds first and nanoseconds only on a tie. The lower bound also needs the text
  // to keep its full precision, since a time cut to milliseconds could fall before the first
  // reading.
  EXPECT_GE(std::pair(t->seconds, t->nanos), std::pair(before.seconds, before.nanos));
  EXPECT_LE(std::pair(t->seconds, t->nanos), std::pair(after.seconds, after.nanos));
}

}  // namespace
}  // namespace agent
