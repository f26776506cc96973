/*
 * Checks how a firewall log line is split into named fields and which time is taken from it. Lines
 * are put together from a syslog prefix and a comma-separated record, parsed, and turned into a
 * map that is compared whole, so an extra field fails as well as a lacking one. The helpers that
 * build a record and those that build its expected fields share the same sample values and have to
 * change together. A second group runs the same record through at shifted positions and checks
 * that the results point into the line. The last test covers the time, including lines that carry
 * none and get the time of handling.
 */
#include "opnsense/filterlog_parser.h"

#include <gtest/gtest.h>

#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"

#include <map>
#include <string>
#include <utility>

namespace agent {
namespace {

using FieldMap = std::map<std::string, std::string>;

// Collects the parser's output for comparison. The raw line is entered by hand and so is present
// even when empty; the other keys come from forEachFilterLogField, which must not report empty
// values, as the expected maps have none besides the raw line.
FieldMap toMap(const FilterLogFields& fields) {
  FieldMap m{{"FilterlogRaw", std::string(fields.raw)}};
  forEachFilterLogField(fields,
                        [&m](std::string_view k, std::string_view v) { m[std::string(k)] = v; });
  return m;
}

// Both prefixes end where the record begins: after the "] " that closes the structured data in the
// first, after "]: " behind the program name in the second.
const std::string k5424 = "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] ";
const std::string k3164 = "May  1 13:45:12 fw1 filterlog[12345]: ";

// A full IPv4 record: nine common fields, eleven of the IPv4 section up to the destination
// address, then the ports. The "6" before "tcp" is the protocol's number, which is not reported
// for IPv4.
const std::string kTcp4 =
    "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
    "96,,,lbl96,vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
    "4242,22,0,S,1000,,1460,,mss";
// In IPv6 records the protocol's name comes before its number, and the addresses are fields 16 and
// 17. The ports 4242 and 53 follow in the line, but none are expected for IPv6.
const std::string kUdp6 =
    "<134>1 2024-05-01T13:45:11Z fw1 filterlog 12345 - [meta] "
    "12,,,lbl12,igb1,match,pass,out,6,0x0,0x0,64,udp,17,76,2001:db8::10,2001:db8:1::53,4242,53,"
    "76";
const std::string kUdp4Bsd =
    "May  1 13:45:12 fw1 filterlog[12345]: "
    "5,,,lbl5,vtnet1,match,block,in,4,0x0,,128,1234,0,none,17,udp,78,203.0.113.5,192.0.2.255,"
    "137,137,58";
// Another program's line: it has structured syslog form but no record, so nothing but the raw line
// is expected.
const std::string kCron = "<13>1 2024-05-01T13:45:13Z fw1 cron 4242 - - job started";

// An IPv4 record whose protocol, field count and tail the cases vary.
std::string ipv4(const std::string& protocol, const std::string& tail) {
  // Gives exactly 20 fields, the last being the destination address. A tail has to bring its own
  // leading comma: ",1000" makes 21 fields and ",1000,2000" makes 22.
  return "7,,,lbl,em0,match,block,in,4,0x0,,64,1,0,none,6," + protocol + ",60,192.0.2.1,192.0.2.2" +
         tail;
}

// What the first nine fields of the sample record yield. Records that start with
// "7,,,lbl,em0,match,block,in,4" rely on these values.
const FieldMap kCommon7 = {{"rule_number", "7"}, {"interface", "em0"}, {"reason", "match"},
                           {"action", "block"},  {"direction", "in"},  {"ip_version", "4"}};

// Entries in more win over those in base. An empty value therefore takes a key back out, since the
// test drops empty expectations. base is a copy, so the shared constants stay as they are.
FieldMap with(FieldMap base, const FieldMap& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}

// The counterpart of ipv4(): the values here repeat those in its string. protocol_id is left out
// although the record has a "6" in that place.
FieldMap ipv4Fields(const std::string& protocol, const FieldMap& more) {
  return with(kCommon7, with({{"ttl", "64"},
                              {"protocol", protocol},
                              {"length", "60"},
                              {"src_ip", "192.0.2.1"},
                              {"dest_ip", "192.0.2.2"}},
                             more));
}

// An empty expected value stands for an absent key.
struct Case {
  std::string name;
  std::string line;
  FieldMap want;
};

std::vector<Case> cases() {
  const FieldMap ports = {{"src_port", "1000"}, {"dest_port", "2000"}};
  std::vector<Case> c = {
      {"Rfc5424Tcp4",
       kTcp4,
       {{"FilterlogRaw", kTcp4},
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
        {"dest_port", "22"}}},
      {"Rfc5424Udp6NoPorts",
       kUdp6,
       {{"FilterlogRaw", kUdp6},
        {"rule_number", "12"},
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
        {"dest_ip", "2001:db8:1::53"}}},
      {"Rfc3164Udp4",
       kUdp4Bsd,
       {{"FilterlogRaw", kUdp4Bsd},
        {"rule_number", "5"},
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
        {"dest_port", "137"}}},
      {"NotFilterlog", kCron, {{"FilterlogRaw", kCron}}},
      {"EmptyLine", "", {{"FilterlogRaw", ""}}},
  };

  // Enters the line as the raw field. The copy has to be made before the next statement moves the
  // line into the table.
  auto add = [&c](std::string name, std::string line, FieldMap want) {
    want["FilterlogRaw"] = line;
    c.push_back({std::move(name), std::move(line), std::move(want)});
  };
  // Locating the record.
  add("NilStructuredData",
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 12345 - - " + ipv4("tcp", ",1000,2000"), {});
  // The record starts behind the last element, not at the first "] ". Starting there would make
  // the rule number "[c] 7".
  add("SeveralStructuredElements",
      "<134>1 2024-05-01T13:45:10Z fw1 filterlog 1 - [a x=\"1\"][b] [c] " +
          ipv4("tcp", ",1000,2000"),
      ipv4Fields("tcp", ports));
  add("Rfc3164WithoutColon", "May  1 13:45:12 fw1 filterlog[12345] " + ipv4("tcp", ",1000,2000"),
      ipv4Fields("tcp", ports));  // "] " still finds the record
  // Without a closing bracket after the program's number nothing marks the start of the record, so
  // no field is reported, although a well-formed one follows.
  add("Rfc3164ProgramWithoutClose", "May  1 13:45:12 fw1 filterlog[12345: " + ipv4("tcp", ""), {});
  // A "]:" ahead of the program name must be passed over, or the text after "x" would be read as
  // the record. The case also shows that no space is needed after the colon.
  add("ColonSearchStartsAtProgram", "x]: y filterlog[1]:" + ipv4("tcp", ",1000,2000"),
      ipv4Fields("tcp", ports));
  add("CaseSensitiveProgram", "May  1 13:45:12 fw1 FilterLog[1]: " + ipv4("tcp", ""), {});
  // Trimming leaves nothing here, and an empty record yields no fields.
  add("RecordOnlyWhiteSpace", k5424 + " \t\r", {});
  // The bytes are the UTF-8 forms of U+00A0 and U+2003 in front, U+3000 and U+0085 behind.
  // Trimming has to know whole characters, as none of these is a single byte.
  add("UnicodeWhiteSpaceTrimmed",
      k3164 + "\xC2\xA0\xE2\x80\x83" + ipv4("tcp", ",1000,2000") + "\xE3\x80\x80\xC2\x85\r",
      ipv4Fields("tcp", ports));
  // E2 80 starts U+2000-U+200A, U+2028/9 and U+202F, but only with a continuation byte
  // after it: followed by "9" it is a broken sequence and stays, and so does the "9".
  add("BrokenSpaceSequenceKept",
      k3164 +
          "\xE2\x80"
          "96,,,lbl,em0,match,block,in,4",
      with(kCommon7, {{"rule_number",
                       "\xE2\x80"
                       "96"}}));
  // Here the sequence is cut off by the end of the line. It stays in the last field, so the
  // version is no longer a plain "4".
  add("BrokenSpaceSequenceAtEndKept", k3164 + "7,,,lbl,em0,match,block,in,4\xE2\x80",
      with(kCommon7, {{"ip_version", "4\xE2\x80"}}));
  // C3 A9 is a letter, not white space, and must survive at the end of the record.
  add("OtherNonAsciiKept", k3164 + ipv4("tcp", ",1000,2000\xC3\xA9"),
      ipv4Fields("tcp", {{"src_port", "1000"}, {"dest_port", "2000\xC3\xA9"}}));
  add("CarriageReturnTrimmed", k5424 + ipv4("tcp", ",1000,2000\r"), ipv4Fields("tcp", ports));
  // Field counts and sections.
  add("EightFields", k5424 + "7,,,lbl,em0,match,block,in", {});
  // Nine fields are the least that give anything; the case before, with eight, reports nothing.
  add("CommonOnly", k5424 + "7,,,lbl,em0,match,block,in,4", kCommon7);
  // One field short of the 20 an IPv4 section needs. The section is taken whole or not at all, so
  // ttl and protocol are missing too, although both are in the line.
  add("Ipv4NineteenFields",
      k5424 + "7,,,lbl,em0,match,block,in,4,0x0,,64,1,0,none,6,tcp,60,192.0.2.1", kCommon7);
  add("Ipv4TwentyFieldsNoPorts", k5424 + ipv4("tcp", ""), ipv4Fields("tcp", {}));
  // The source port is there as field 21, but the ports are taken as a pair and need 22 fields.
  add("Ipv4TwentyOneFieldsNoPorts", k5424 + ipv4("tcp", ",1000"), ipv4Fields("tcp", {}));
  // There are enough fields for ports, but the protocol decides: ICMP has none, so 1000 and 2000
  // are not reported.
  add("Ipv4Icmp", k5424 + ipv4("icmp", ",1000,2000"), ipv4Fields("icmp", {}));
  // Upper-cased SCTP is S-C-T-P: it holds neither TCP nor UDP.
  add("Ipv4Sctp", k5424 + ipv4("sctp", ",1000,2000"), ipv4Fields("sctp", {}));
  // The protocol is compared without regard to case but reported as it was written.
  add("Ipv4MixedCaseTcp", k5424 + ipv4("Tcp", ",1000,2000"), ipv4Fields("Tcp", ports));
  add("Ipv4UpperUdp", k5424 + ipv4("UDP", ",1000,2000"), ipv4Fields("UDP", ports));
  // It is enough that the protocol contains "udp"; it need not be equal to it.
  add("Ipv4ContainsUdp", k5424 + ipv4("xudpx", ",1000,2000"), ipv4Fields("xudpx", ports));
  add("Ipv4EmptyProtocol", k5424 + ipv4("", ",1000,2000"), ipv4Fields("", {}));
  // Empty fields give no key, each on its own: the source port is missing while the destination
  // port is still reported. The expected map starts from kCommon7, and the empty rule number there
  // removes its "7".
  add("Ipv4EmptyFieldsNoKeys",
      k5424 + ",,,lbl,em0,match,block,in,4,0x0,,,1,0,none,6,tcp,60,192.0.2.1,192.0.2.2,,2000",
      with(kCommon7, {{"rule_number", ""},
                      {"protocol", "tcp"},
                      {"length", "60"},
                      {"src_ip", "192.0.2.1"},
                      {"dest_ip", "192.0.2.2"},
                      {"dest_port", "2000"}}));
  // One field short of the 17 an IPv6 section needs, so just the common fields remain.
  add("Ipv6SixteenFields", k5424 + "7,,,lbl,em0,match,block,in,6,0x0,0x0,64,tcp,6,60,2001:db8::1",
      with(kCommon7, {{"ip_version", "6"}}));
  add("Ipv6SeventeenFields",
      k5424 + "7,,,lbl,em0,match,block,in,6,0x0,0x0,64,tcp,6,60,2001:db8::1,2001:db8::2",
      with(kCommon7, {{"ip_version", "6"},
                      {"ttl", "64"},
                      {"protocol", "tcp"},
                      {"protocol_id", "6"},
                      {"length", "60"},
                      {"src_ip", "2001:db8::1"},
                      {"dest_ip", "2001:db8::2"}}));
  // The version must be exactly "4" or "6". These near forms are reported as written, but the
  // section after them is not read, although all 22 fields are present.
  for (std::string version : {"04", "ipv4", " 4", "4 "}) {
    std::string rec = "7,,,lbl,em0,match,block,in," + version +
                      ",0x0,,64,1,0,none,6,tcp,60,192.0.2.1,192.0.2.2,1000,2000";
    add("Version '" + version + "'", k5424 + rec, with(kCommon7, {{"ip_version", version}}));
  }
  // A bracket starts a record only together with what follows it. Neither "a]b" nor the closing
  // "2000]" may move the start, and the bracket stays part of the port.
  add("BracketsInsideRecord",
      k5424 +
          "7,,,a]b,em0,match,block,in,4,0x0,,64,1,0,none,6,tcp,60,192.0.2.1,192.0.2.2,1000,"
          "2000]",
      ipv4Fields("tcp", {{"src_port", "1000"}, {"dest_port", "2000]"}}));
  // Fields keep their own white space: only the record's ends are trimmed.
  add("FieldsNotTrimmed", k5424 + "7,,,lbl, em0 ,match,block,in,4",
      with(kCommon7, {{"interface", " em0 "}}));
  return c;
}

TEST(ParseFilterLogLine, FieldMaps) {
  for (const Case& c : cases()) {
    // Works on a copy, as the row is const.
    FieldMap want = c.want;
    want["FilterlogRaw"] = c.line;
    // Drops the empty values that mark absent keys. The raw line is spared because an empty line
    // is still reported, as an empty raw field.
    std::erase_if(want,
                  [](const auto& kv) { return kv.first != "FilterlogRaw" && kv.second.empty(); });
    EXPECT_EQ(toMap(parseFilterLogLine(c.line)), want) << c.name << ": " << c.line;
  }
}

// The record is searched and split in blocks of bytes: shifting it by a label of every
// length up to two blocks moves each comma and bracket across every block offset.
TEST(ParseFilterLogLine, SameFieldsAtEveryAlignment) {
  for (size_t pad = 0; pad <= 16; ++pad) {
    for (const std::string& head : {k5424, k3164}) {
      // The label is not among the reported fields, so the expected map is the same for each
      // padding. The ",x" at the end puts a comma behind the destination port.
      std::string line = head + "7,,," + std::string(pad, 'L') +
                         ",em0,match,block,in,4,0x0,,64,1,0,none,6,tcp,60,192.0.2.1,192.0.2.2," +
                         "1000,2000,x";
      FieldMap want = ipv4Fields("tcp", {{"src_port", "1000"}, {"dest_port", "2000"}});
      want["FilterlogRaw"] = line;
      EXPECT_EQ(toMap(parseFilterLogLine(line)), want) << line;
      // The record ends exactly after the destination port.
      line.resize(line.size() - 2);
      want["FilterlogRaw"] = line;
      EXPECT_EQ(toMap(parseFilterLogLine(line)), want) << line;
    }
  }
}

// The fields are views, not copies, so the line must outlive them. That holds here because kTcp4
// is a constant of the whole file.
TEST(ParseFilterLogLine, FieldsAreViewsIntoTheLine) {
  FilterLogFields f = parseFilterLogLine(kTcp4);
  EXPECT_EQ(f.raw.data(), kTcp4.data());
  EXPECT_EQ(f.action(), "block");
  EXPECT_GE(f.action().data(), kTcp4.data());
  EXPECT_LE(f.action().data() + f.action().size(), kTcp4.data() + kTcp4.size());
  // A key without a value reads as an empty view, here for an IPv4 record even though it contains
  // the number 6.
  EXPECT_EQ(f.get(FilterLogKey::ProtocolId), "");
}

struct TimeCase {
  std::string line;
  const char* want;  // nullptr: the time of handling
};

// The time is the second part of the line when split at single spaces, and it is turned into UTC:
// 13:45:10.120+02:00 becomes 11:45:10.12Z, with trailing zeros dropped. At -01:00, 23:30 moves
// into the next day. "May  1" has two spaces, so its second part is empty and the current time is
// used.
TEST(FilterLogTimestamp, LineTimeOrNow) {
  const TimeCase cases[] = {
      {kTcp4, "2024-05-01T11:45:10.12Z"},
      {kUdp6, "2024-05-01T13:45:11Z"},
      {kCron, "2024-05-01T13:45:13Z"},
      {"<1>1 2024-05-01T23:30:00.000000500-01:00 h", "2024-05-02T00:30:00.0000005Z"},
      {"<1>1 2024-05-01T13:45:10Z", "2024-05-01T13:45:10Z"},  // only two parts
      {kUdp4Bsd, nullptr},                                    // empty second part
      {"<1>1", nullptr},                                      // no space
      {"", nullptr},
      {"<1>1 - fw1 filterlog", nullptr},  // nil timestamp
      {"<1>1 2024-05-01T13:45:10+0200 fw1", nullptr},
      {"<1>1 2024-05-01T13:45:10 fw1", nullptr},
      {"<1>1 2024-05-01 13:45:10Z fw1", nullptr},
      {"<1>1  2024-05-01T13:45:10Z fw1", nullptr},  // the date is the third part
      {"<1>1 2024-05-01T13:45:10Z\tfw1", nullptr},  // only spaces split
  };
  for (const TimeCase& c : cases) {
    // The clock is read before and after the call, so a result taken from the present has to lie
    // between the two.
    UtcTime before = nowUtc();
    std::string got = filterLogTimestamp(c.line);
    UtcTime after = nowUtc();
    if (c.want != nullptr) {
      EXPECT_EQ(got, c.want) << c.line;
      continue;
    }
    auto t = parseTimestamp(got, TimeForm::Rfc3339);
    // Has to be an ASSERT: without a value the lines below would read an empty optional.
    ASSERT_TRUE(t.has_value()) << c.line << " -> " << got;
    EXPECT_EQ(got.back(), 'Z');
    // Pairs compare seconds first and nanoseconds when those are equal. The bounds are inclusive,
    // as the clock may not advance between two readings. A result cut to whole seconds would
    // usually fall before the first reading and fail.
    EXPECT_GE(std::pair(t->seconds, t->nanos), std::pair(before.seconds, before.nanos)) << c.line;
    EXPECT_LE(std::pair(t->seconds, t->nanos), std::pair(after.seconds, after.nanos)) << c.line;
  }
}

}  // namespace
}  // namespace agent
