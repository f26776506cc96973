/*
 * Takes Suricata alert lines from one string up to an HTTP request body. The lower tests call the
 * line handler and its helpers for level, tactic and time directly, mostly from tables of cases.
 * The upper ones put the same alert into a file, first with a follower ticked by hand, then with
 * the whole source, a batcher thread and a local server. One sample line and the body expected for
 * it are shared by these levels, so a change to the event's members or their order shows in
 * several tests at once. Where threads run, the source is stopped and joined before the fixture
 * stops the batcher.
 */
#include "common/eve/suricata.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/event/json_writer.h"
#include "common/send/client.h"
#include "common/text/rfc3339.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// A typical alert as Suricata writes it, with the members the agent does not
// read around the ones it does.
const std::string kExampleLine =
    R"({"timestamp":"2024-05-01T13:45:10.123400+0200","flow_id":1130937283154462,)"
    R"("in_iface":"em0","event_type":"alert","src_ip":"203.0.113.7","src_port":51515,)"
    R"("dest_ip":"192.0.2.10","dest_port":443,"proto":"TCP","pkt_src":"wire/pcap",)"
    R"("community_id":"1:Xr8Hb4cG0C1b6dQ1t4mE2wS+5nA=","alert":{"action":"allowed","gid":1,)"
    R"("signature_id":9000001,"rev":3,"signature":"Example exploit attempt",)"
    R"("category":"Web Application Attack","severity":1,"metadata":{"affected_product":)"
    R"(["Web_Server"],"mitre_technique_id":["T1190"],"mitre_tactic_name":["Initial_Access"]}},)"
    R"("app_proto":"tls","tls":{"sni":"shop.example","version":"TLS 1.2"},)"
    R"("flow":{"pkts_toserver":4,"pkts_toclient":3,"bytes_toserver":517,"bytes_toclient":1403,)"
    R"("start":"2024-05-01T13:45:10.050000+0200","src_ip":"203.0.113.7"}})"
    "\n";

// Compared byte for byte, so a new member has to be put at its sorted place: "@" comes before
// capitals, capitals before small letters. Several values are derived: 13:45:10.123400 at +0200
// becomes 11:45:10.1234Z, severity 1 becomes the level "high", Initial_Access becomes
// "initial-access", and signature_id also appears as rule.id. Members such as flow_id,
// community_id and tls leave no trace.
const std::string kExampleBody =
    R"([{"@timestamp":"2024-05-01T11:45:10.1234Z","Channel":"Suricata","Computer":"fw1",)"
    R"("Provider":"suricata","action":"allowed","agent.id":"site-7","agent.os":"opnsense",)"
    R"("app_proto":"tls","category":"Web Application Attack","dest_ip":"192.0.2.10",)"
    R"("dest_port":443,"proto":"TCP","rule.attack_tactics":["initial-access"],)"
    R"("rule.attack_techniques":["T1190"],"rule.id":9000001,"rule.level":"high",)"
    R"("rule.logsource":"network/suricata","rule.source":"suricata",)"
    R"("rule.title":"Example exploit attempt","severity":1,"signature_id":9000001,)"
    R"("src_ip":"203.0.113.7","src_port":51515}])";

// Gives a lone event the array form that a request body has, by viewing it as a span of one. The
// span only borrows the event, so nothing is copied before it is written.
std::string body(const Event& e) {
  std::string out;
  appendEventsJson(out, std::span<const Event>(&e, 1));
  return out;
}

TEST(SuricataLineHandler, TypicalAlertGivesExactlyItsEvent) {
  // The arguments end up in agent.id, agent.os and Computer, in that order. All are plain strings
  // here, so two of them swapped would still compile and show only in the body.
  SuricataLineHandler handler("site-7", "opnsense", "fw1");
  std::optional<Event> e = handler.handle(kExampleLine);
  ASSERT_TRUE(e);
  EXPECT_EQ(body(*e), kExampleBody);
}

// The event's members as key=value (values in their JSON form), in key order, without the
// six that every event of this handler carries alike.
std::string members(const Event& e) {
  std::string json;
  appendEventJson(json, e);
  std::string out;
  // Walk the sorted JSON object: keys never hold quotes or colons here.
  size_t at = 1;
  // At the top of each round `at` stands on the opening quote of a key. In {"a":5} it is 1, the
  // key ends at 3 and the value starts at 5, past the quote and the colon, so the JSON must have
  // no spaces there. An empty object has its closing brace at 1 and the loop does not run.
  while (at < json.size() - 1) {
    size_t keyEnd = json.find('"', at + 1);
    std::string key = json.substr(at + 1, keyEnd - at - 1);
    size_t valueStart = keyEnd + 2;
    size_t valueEnd = valueStart;
    // Counts open square brackets only, which is enough while values are strings, numbers and
    // lists. A value that was itself an object would be cut at its first comma or closing brace.
    int depth = 0;
    bool inString = false;
    for (; valueEnd < json.size(); ++valueEnd) {
      char c = json[valueEnd];
      if (inString) {
        // Steps over the escaped character as well, so that \" inside a value does not count as
        // its end.
        if (c == '\\')
          ++valueEnd;
        else if (c == '"')
          inString = false;
      } else if (c == '"') {
        inString = true;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        --depth;
      } else if ((c == ',' || c == '}') && depth == 0) {
        // A comma inside a list is met at depth 1 and passed over; at depth 0 it ends the value,
        // as does the brace that closes the event.
        break;
      }
    }
    // Left out to keep the expected strings short; the Lines test checks these members one by one.
    // Leaving out @timestamp also lets an event stamped with the current time be compared.
    static const std::set<std::string> kCommon = {"@timestamp",     "Channel",    "Provider",
                                                  "agent.id",       "agent.os",   "Computer",
                                                  "rule.logsource", "rule.source"};
    if (!kCommon.contains(key)) {
      if (!out.empty()) out += ' ';
      out += key + "=" + json.substr(valueStart, valueEnd - valueStart);
    }
    // Moves past the comma to the next key's quote. After the last value it moves past the closing
    // brace, which makes `at` equal to the size and ends the loop.
    at = valueEnd + 1;
  }
  return out;
}

TEST(SuricataLineHandler, Lines) {
  // Ends in a comma so that further members can follow directly. A case with a timestamp of its
  // own therefore holds the key twice, and the later, wrongly typed one is enough to refuse the
  // line.
  const std::string ts = R"("timestamp":"2024-05-01T13:45:10+0000",)";
  // What an alert without details still carries: numbers appear as 0, and severity 0 gives the
  // level "informational". Texts and lists that are absent, such as src_ip or rule.title, are left
  // out altogether.
  const std::string zeros = R"(dest_port=0 rule.id=0 rule.level="informational" severity=0 )"
                            R"(signature_id=0 src_port=0)";
  struct Case {
    std::string line;
    std::optional<std::string> event;  // members(), or no event
  };
  // A line of another type and a malformed line look alike here: neither gives an event. Of a
  // repeated key the last value counts, but a later null leaves the earlier value standing. A
  // wrong type in a member that is read refuses the whole line, even 80.0 for a port, while an
  // unread member may hold 1e999 or a 24-digit number. Inside a list that is read, null becomes an
  // empty string. An invalid byte in a text is replaced by U+FFFD and the alert is kept.
  const std::vector<Case> cases = {
      // Only event_type exactly "alert".
      {"{" + ts + R"("event_type":"alert"})", zeros},
      {"{" + ts + R"("event_type":"Alert"})", std::nullopt},
      {"{" + ts + R"("event_type":"alert "})", std::nullopt},
      {"{" + ts + R"("event_type":"\u0061lert"})", zeros},
      {"{" + ts + R"("event_type":"flow","event_type":"alert"})", zeros},
      {"{" + ts + R"("event_type":"alert","event_type":"flow"})", std::nullopt},
      {"{" + ts + R"("event_type":"flow","flow":{"alerted":true,"event_type":"alert"}})",
       std::nullopt},
      {"{" + ts + R"("event_type":"flow","flow":{"alerted":true}})", std::nullopt},
      // The key or the value elsewhere: in a string, in a nested object or array, under
      // another key; only a member of the record itself counts.
      {"{" + ts + R"("x":"\"event_type\":\"alert\"","event_type":"flow"})", std::nullopt},
      {"{" + ts + R"("signature":"alert","event_type":"flow"})", std::nullopt},
      {"{" + ts + R"("alert":{"event_type":"alert"},"event_type":"dns"})", std::nullopt},
      {"{" + ts + R"("event_type":"dns","dns":{"answers":[{"rrname":"alert"}]}})", std::nullopt},
      {"{" + ts + R"("event_type":"dns","x":["event_type","alert"]})", std::nullopt},
      // Spelt other ways: spaces around the colon, an escaped name, a later null.
      {"{" + ts + R"( "event_type" : "alert" })", zeros},
      {"{" + ts + R"("event\u005ftype":"alert"})", zeros},
      {"{" + ts + R"("Event_Type":"\u0061lert"})", zeros},
      {"{" + ts + R"("event_type":"alert","event_type":null})", zeros},
      {"{" + ts + R"("event_type":null})", std::nullopt},
      {"{" + ts + R"("eventtype":"alert"})", std::nullopt},
      {"{" + ts +
           R"("EVENT_TYPE":"alert","Src_IP":"10.0.0.1","SRC_PORT":5,"Alert":{"SEVERITY":2}})",
       R"(dest_port=0 rule.id=0 rule.level="medium" severity=2 signature_id=0 src_ip="10.0.0.1" )"
       R"(src_port=5)"},

      // Shape of the line.
      {"", std::nullopt},
      {"\n", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xC2\xA0\xE3\x80\x80\n", std::nullopt},
      {"  \t{" + ts + R"("event_type":"alert"})" + "\r\n", zeros},
      {"\xC2\x85\xC2\xA0{" + ts + R"("event_type":"alert"})" + "\xE2\x80\xA8\n", zeros},
      {"{" + ts + R"("event_type":"alert"} {"event_type":"alert"})", std::nullopt},
      {"{" + ts + R"("event_type":"alert")", std::nullopt},  // first half of a line
      {R"(rt","alert":{"signature_id":1}})", std::nullopt},  // and the second
      {R"(["alert"])", std::nullopt},
      {R"("alert")", std::nullopt},
      {"null", std::nullopt},
      {"{" + ts + "\"event_type\":\"alert\"}\xE2\x80\x8B", std::nullopt},  // U+200B is no space

      // Fields: absent, null, unknown, wrong types.
      {"{" + ts + R"("event_type":"alert","src_ip":null,"proto":"ICMP","alert":null})",
       R"(dest_port=0 proto="ICMP" rule.id=0 rule.level="informational" severity=0 )"
       R"(signature_id=0 src_port=0)"},
      {"{" + ts + R"("event_type":"alert","src_port":"80"})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","dest_port":80.0})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","src_port":99999999999999999999})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","src_ip":7})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":{"rev":"3"}})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":{"rev":3.5}})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":[]})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":{"metadata":"x"}})", std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":{"metadata":{"mitre_technique_id":"T1"}}})",
       std::nullopt},
      {"{" + ts + R"("event_type":"alert","alert":{"metadata":{"mitre_tactic_name":[1]}}})",
       std::nullopt},
      {"{" + ts + R"("event_type":"alert","timestamp":5})", std::nullopt},
      {"{" + ts +
           R"("event_type":"alert","big":1e999,"huge":123456789012345678901234,)"
           R"("nested":{"deep":[[{"x":null}]]},"alert":{"gid":1,"metadata":{"cve":[]}}})",
       zeros},
      {"{" + ts + "\"event_type\":\"alert\",\"alert\":{\"signature\":\"bad \xFF byte\"}}",
       R"(dest_port=0 rule.id=0 rule.level="informational" )"
       "rule.title=\"bad \xEF\xBF\xBD byte\" severity=0 signature_id=0 src_port=0"},

      // Severity and level.
      {"{" + ts + R"("event_type":"alert","alert":{"severity":3,"signature_id":7}})",
       R"(dest_port=0 rule.id=7 rule.level="low" severity=3 signature_id=7 src_port=0)"},
      {"{" + ts + R"("event_type":"alert","alert":{"severity":4}})",
       R"(dest_port=0 rule.id=0 rule.level="informational" severity=4 signature_id=0 src_port=0)"},
      {"{" + ts + R"("event_type":"alert","alert":{"severity":-1}})",
       R"(dest_port=0 rule.id=0 rule.level="informational" severity=-1 signature_id=0 )"
       R"(src_port=0)"},

      // The two lists.
      {"{" + ts +
           R"("event_type":"alert","alert":{"metadata":{"mitre_technique_id":[],)"
           R"("mitre_tactic_name":null}}})",
       zeros},
      {"{" + ts +
           R"("event_type":"alert","alert":{"metadata":{"mitre_technique_id":[""],)"
           R"("mitre_tactic_name":[null]}}})",
       R"(dest_port=0 rule.attack_tactics=[""] rule.attack_techniques=[""] rule.id=0 )"
       R"(rule.level="informational" severity=0 signature_id=0 src_port=0)"},
      {"{" + ts +
           R"("event_type":"alert","alert":{"metadata":{"mitre_tactic_name":)"
           R"(["Defense_Evasion","Lateral-Movement","Command and Control"],)"
           R"("mitre_technique_id":["T1027","T1021.001"]}}})",
       R"(dest_port=0 rule.attack_tactics=["defense-evasion","lateral-movement",)"
       R"("command and control"] rule.attack_techniques=["T1027","T1021.001"] rule.id=0 )"
       R"(rule.level="informational" severity=0 signature_id=0 src_port=0)"},
  };

  // Anything left over from one line would show as an extra member in a later case, so the order
  // of the cases adds to what is checked.
  SuricataLineHandler handler("site-7", "opnsense", "fw1");  // one for all, as in use
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<Event> e = handler.handle(c.line);
    // Both sides must agree before either optional is opened below. A mismatch ends the whole
    // test, so the cases after it are not run.
    ASSERT_EQ(e.has_value(), c.event.has_value());
    if (!e) continue;
    EXPECT_EQ(members(*e), *c.event);
    // The same for every accepted case, because each of them begins with the shared timestamp.
    EXPECT_EQ(e->get("@timestamp").text, "2024-05-01T13:45:10Z");
    EXPECT_EQ(e->get("Channel").text, "Suricata");
    EXPECT_EQ(e->get("Provider").text, "suricata");
    EXPECT_EQ(e->get("agent.id").text, "site-7");
    EXPECT_EQ(e->get("agent.os").text, "opnsense");
    EXPECT_EQ(e->get("Computer").text, "fw1");
    EXPECT_EQ(e->get("rule.logsource").text, "network/suricata");
    EXPECT_EQ(e->get("rule.source").text, "suricata");
  }
}

TEST(SuricataLineHandler, FastPathSkipsOnlyLinesThatCannotBeAlerts) {
  SuricataLineHandler handler("a", "b", "c");
  struct {
    std::string text;
    bool mayBe;
  } cases[] = {
      {R"({"event_type":"flow","flow":{"alerted":false}})", false},
      {R"({"event_type":"dns","dns":{"rrname":"alert.example"}})", false},
      {R"({"event_type":"alert"})", true},
      {R"({"alert":1})", true},
      {R"({"event_type":"\u0061lert"})", true},
      {R"({"x":"a\\u"})", false},  // an escaped backslash, then the letter u
      {R"({"x":"a\\\u0061"})", true},
      {R"({"x":"\\","event_type":"flow"})", false},
      {R"("alert")", true},
      {R"("alert)", false},
      {"", false},
      {R"({"x":"\\\\u"})", false},  // two escaped backslashes, then the letter u
      {R"({"x":"\\\\\u0061"})", true},
      {R"({"x":"\"event_type\":\"alert\""})", false},  // quoted inside a string
      {R"({"event_type":"flow","alert":{}})", true},
  };
  // Lines are scanned 64 bytes at a time: put each case at every offset of two blocks, so
  // that it sits inside one, across the end of one and in the short last one.
  for (const auto& c : cases) {
    // At pad 60, for example, the text "alert" with its quotes takes bytes 60 to 66 and so crosses
    // the edge at 64. The filler behind shrinks as the one in front grows, which keeps the length
    // of the line the same for all offsets of a case.
    for (size_t pad = 0; pad <= 130; ++pad) {
      std::string line = std::string(pad, '#') + c.text + std::string(130 - pad, ' ');
      EXPECT_EQ(handler.mayBeAlert(line), c.mayBe) << line;
    }
    // Without filler the short texts fit in less than one block, and the empty one gives a line of
    // no bytes at all.
    EXPECT_EQ(handler.mayBeAlert(c.text), c.mayBe) << c.text;
  }
}

// The first line fills nearly every member the handler reads and the second gives only its type,
// so an address, title or list that survived would appear in the result. The second line has no
// timestamp either and still gives an event.
TEST(SuricataLineHandler, EachLineStartsFromAnEmptyRecord) {
  SuricataLineHandler handler("site-7", "opnsense", "fw1");
  ASSERT_TRUE(handler.handle(kExampleLine));
  std::optional<Event> e = handler.handle(R"({"event_type":"alert"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(members(*e), R"(dest_port=0 rule.id=0 rule.level="informational" severity=0 )"
                         R"(signature_id=0 src_port=0)");
}

// Only 1, 2 and 3 have levels of their own; any other number is "informational". The negative
// cases matter because the value comes from the line unchecked: -1 is no index into a table, and
// INT64_MIN cannot be negated.
TEST(Suricata, SeverityToLevel) {
  struct {
    int64_t severity;
    std::string_view level;
  } cases[] = {{1, "high"},
               {2, "medium"},
               {3, "low"},
               {0, "informational"},
               {4, "informational"},
               {-1, "informational"},
               {INT64_MIN, "informational"}};
  for (const auto& c : cases) EXPECT_EQ(suricataSeverityToLevel(c.severity), c.level);
}

// Underscores become hyphens one for one, so "__" gives "--", while spaces and hyphens stay.
// Letters are lowered by Unicode rules, not just in ASCII, and the length in bytes can change: in
// the last case 9 bytes become 6, as the three-byte Kelvin sign turns into a plain k. The literal
// before FENSE is split because a hex escape would otherwise take the F and the E as further
// digits.
TEST(Suricata, NormalizeTactic) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Initial_Access", "initial-access"},
      {"Command_And_Control", "command-and-control"},
      {"Defense_Evasion", "defense-evasion"},
      {"Lateral-Movement", "lateral-movement"},
      {"Command and Control", "command and control"},
      {"", ""},
      {"__", "--"},
      {"\xC3\x89VASION_D\xC3\x89"
       "FENSE",
       "\xC3\xA9vasion-d\xC3\xA9"
       "fense"},                                            // ÉVASION_DÉFENSE
      {"\xD0\x97\xD0\x90\xD0\xA9\xD0\x98\xD0\xA2\xD0\x90",  // ЗАЩИТА
       "\xD0\xB7\xD0\xB0\xD1\x89\xD0\xB8\xD1\x82\xD0\xB0"},
      {"\xCE\xA3\xCE\xA4\xCE\x91_\xCE\x86", "\xCF\x83\xCF\x84\xCE\xB1-\xCE\xAC"},  // ΣΤΑ_Ά
      {"\xE2\x84\xAA\xC4\xB0\xC3\xBF\xC5\xB8", "ki\xC3\xBF\xC3\xBF"},              // KİÿŸ
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSuricataTactic(c.in), c.out) << c.in;
}

// The offset is subtracted to reach UTC: 13:45 at -0130 is 15:15, and half past midnight on 1
// January at +0100 falls in the year before. Zeros at the end of the fraction are dropped, a
// fraction of zeros goes entirely, and at most nine digits are kept. A comma may stand for the
// point, but Z or an offset with a colon is not this form.
TEST(Suricata, TimestampToRFC3339Nano) {
  struct {
    std::string eve;
    std::string event;  // empty: the current time
  } cases[] = {
      {"2024-05-01T13:45:10.123456+0200", "2024-05-01T11:45:10.123456Z"},
      {"2024-05-01T13:45:10.500000-0130", "2024-05-01T15:15:10.5Z"},
      {"2024-05-01T13:45:10+0000", "2024-05-01T13:45:10Z"},
      {"2024-05-01T13:45:10.123400+0200", "2024-05-01T11:45:10.1234Z"},
      {"2024-05-01T13:45:10,25+0000", "2024-05-01T13:45:10.25Z"},
      {"2024-05-01T13:45:10.1234567891234+0000", "2024-05-01T13:45:10.123456789Z"},
      {"2024-01-01T00:30:00.000000+0100", "2023-12-31T23:30:00Z"},
      {"2024-02-29T12:00:00+0000", "2024-02-29T12:00:00Z"},
      {"2024-05-01T13:45:10.123456Z", ""},
      {"2024-05-01T13:45:10.123456+02:00", ""},
      {"2024-05-01T13:45:10.123456+0200 ", ""},
      {"2023-02-29T12:00:00+0000", ""},
      {"2024-05-01T24:00:00+0000", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.eve);
    // The fallback reads the clock somewhere between these two readings, so its second must lie
    // between theirs, both included. Comparing whole seconds is enough and needs no fixed time.
    UtcTime before = nowUtc();
    std::string got = suricataTimestampToRFC3339Nano(c.eve);
    UtcTime after = nowUtc();
    if (!c.event.empty()) {
      EXPECT_EQ(got, c.event);
      continue;
    }
    std::optional<UtcTime> t = parseTimestamp(got, TimeForm::Rfc3339);
    ASSERT_TRUE(t) << got;
    EXPECT_GE(t->seconds, before.seconds);
    EXPECT_LE(t->seconds, after.seconds);
    EXPECT_TRUE(got.ends_with("Z"));
  }
}

// The source's follower settings, driven tick by tick.
TEST(SuricataFollowOptions, SubmitsAlertsWithTheirLinesTokens) {
  TempDir dir;
  std::string eve = dir.file("eve.json");
  std::string flow = R"({"event_type":"flow","flow":{"alerted":true}})"
                     "\n";
  // The follower meets a line of another type, an empty line, the alert and a line without its
  // end. Only the alert may come out, yet the bytes before it have to count towards its offsets.
  writeFile(eve, flow + "\n" + kExampleLine + R"({"event_type":"alert",)");  // half a line
  DeliveryTracker tracker;
  std::vector<Event> submitted;
  std::vector<int64_t> stored;
  FollowOptions options = suricataFollowOptions(
      eve, "site-7", "opnsense", "fw1",
      [&](Event& e, const std::function<bool()>&) {
        // The event comes by reference and is moved out with its token, which is looked at below.
        submitted.push_back(std::move(e));
        return true;
      },
      [] {
        return FilePosition{0, std::nullopt};
      },
      [&](const FilePosition& p) { stored.push_back(p.offset); }, &tracker);
  StopSignal stop;
  Follower follower(options, stop);
  follower.open();
  // One tick is enough to read all the complete lines in the file.
  ASSERT_TRUE(follower.tick());
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(body(submitted[0]), kExampleBody);
  // The flow text already includes its line end; the one more byte is the empty line.
  int64_t start = static_cast<int64_t>(flow.size() + 1);
  EXPECT_EQ(submitted[0].token.tracker, &tracker);
  EXPECT_EQ(submitted[0].token.start, start);
  // The end lies one past the alert's own line end, which is where the next line starts.
  EXPECT_EQ(submitted[0].token.end, start + static_cast<int64_t>(kExampleLine.size()));
  // Not yet accepted: the offset stays at the alert's line.
  ASSERT_FALSE(stored.empty());
  // Had the follower stored the end of what it read, a restart at this point would skip an alert
  // that nobody has accepted yet.
  EXPECT_EQ(stored.back(), start);
  tracker.ack(submitted[0].token);
  follower.finish();
  // With the alert accepted, the offset moves past it but stops before the unfinished line, so a
  // later start reads that line from its first byte.
  EXPECT_EQ(stored.back(), start + static_cast<int64_t>(kExampleLine.size()));
}

// The whole source against a real batcher and a local HTTP server.
class RunSuricataEveTest : public ::testing::Test {
 protected:
  // The server is a member and already exists here, so its address can go into the configuration
  // before the client is made.
  void SetUp() override {
    Config cfg;
    cfg.ServerURL = server.url();
    cfg.APIKey = "key";
    cfg.AgentID = "site-7";
    cfg.BatchSize = 100;
    cfg.BatchIntervalSecs = 5;
    cfg.HeartbeatIntervalSecs = 30;
    auto client = Client::NewClient(cfg, "opnsense");
    ASSERT_FALSE(client.err) << client.err.message();
    BatcherOptions options;
    // One alert never fills a batch of 100, so it is the interval that sends it; 50 ms keeps the
    // tests short. The hour between heartbeats keeps those out of the requests the tests look at.
    options.batchInterval = 50ms;
    options.heartbeatInterval = 1h;
    batcher = NewBatcher(std::move(client.value), cfg, options);
    loop = std::thread([this] { batcher->Run(); });
  }
  // Run() has to return before the batcher is destroyed, and a thread object destroyed while still
  // joinable ends the process. Each test has joined its source by now, as the source uses the
  // batcher too.
  void TearDown() override {
    batcher->Stop();
    loop.join();
  }

  testing::TestServer server;  // first: outlives the batcher's connections
  testing::LogCapture log;
  DeliveryTracker tracker;  // outlives the batcher, whose sender acknowledges to it
  std::unique_ptr<Batcher> batcher;
  std::thread loop;
};

TEST_F(RunSuricataEveTest, ShipsTheAlertsOfTheFile) {
  TempDir dir;
  std::string eve = dir.file("eve.json");
  writeFile(eve, R"({"event_type":"stats","stats":{"uptime":1}})"
                 "\n" +
                     kExampleLine);
  StopSignal stop;
  // The thread works on this function's locals by reference, so it must be joined before any way
  // out of the test.
  std::thread source([&] {
    RunSuricataEve(
        eve, "site-7", "opnsense", "fw1", *batcher,
        [] {
          return FilePosition{0, std::nullopt};
        },
        [](const FilePosition&) {}, stop, &tracker);
  });
  // Kept in a variable and asserted only after the join: a failed ASSERT returns at once and would
  // destroy a thread that is still running.
  bool arrived = server.waitForRequests(1);
  stop.raise();
  source.join();
  ASSERT_TRUE(arrived);
  std::vector<testing::RecordedRequest> requests = server.requests();
  EXPECT_EQ(requests[0].path, "/v1/events");
  // The stats line adds nothing: the body is the array with the one alert.
  EXPECT_EQ(requests[0].body, kExampleBody);
  EXPECT_TRUE(log.lines().empty());
}

// Suricata not up yet at boot, or the start fell between newsyslog's rename and the new
// file: the source says so once and follows the file once it is there.
TEST_F(RunSuricataEveTest, MissingFileIsSaidOnceAndFollowedOnceItIsThere) {
  TempDir dir;
  std::string eve = dir.file("eve.json");
  StopSignal stop;
  std::thread source([&] {
    RunSuricataEve(
        eve, "site-7", "opnsense", "fw1", *batcher,
        [] {
          return FilePosition{0, std::nullopt};
        },
        [](const FilePosition&) {}, stop, &tracker);
  });
  // Gives the source time to start and find the file missing. Written any earlier, the file might
  // be there at the first attempt, and the message expected below would not be logged.
  std::this_thread::sleep_for(2500ms);
  writeFile(eve, kExampleLine);
  bool arrived = server.waitForRequests(1);
  stop.raise();
  source.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(server.requests()[0].body, kExampleBody);
  // The whole list is compared, so a repeated message, or a further one once the file is opened,
  // would fail the test as well.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "suricata: open " + eve +
                             ": no such file or directory (is Suricata installed and running, "
                             "and is suricata_eve_path correct?)"});
}

}  // namespace
}  // namespace agent
