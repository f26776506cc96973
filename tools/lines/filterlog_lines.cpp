/*
 * Makes firewall filter log lines in syslog form. The numbered functions put a number into one
 * fixed record, while appendMixedFilterLogLine writes straight into the caller's string: the
 * syslog header, then the fields common to its records, then a protocol tail chosen by a random
 * draw. There the sequence number alone sets the time and the label, and the Rng picks the varying
 * packet fields.
 */
#include "lines/filterlog_lines.h"

#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "lines/local_time.h"
#include "lines/numbering.h"

namespace agent::lines {

namespace {

std::string ipv4(Rng& r, std::string_view net) {
  return fmt::format("{}.{}", net, 1 + r.below(254));
}
// net must end in a colon, since the two groups follow it directly; ipv4 adds its own dot.
std::string ipv6(Rng& r, std::string_view net) {
  return fmt::format("{}{:x}:{:x}", net, r.below(0xffff) + 1, r.below(0xffff) + 1);
}

const char* const kInterfaces[] = {"vtnet0", "vtnet1", "igb0", "igb1", "lagg0_vlan20"};

}  // namespace

std::string numberedFilterLogLine(int64_t seq) {
  // The comma before lbl is part of kLabelMarker, and the one after the number ends the digits for
  // sequenceAfter.
  return fmt::format(
      "<134>1 2024-05-01T13:45:10.120+02:00 fw1 filterlog 12345 - [meta] "
      "96,,,lbl{},vtnet0,match,block,in,4,0x0,,64,1234,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,"
      "4242,22,0,S,1000,,1460,,mss\n",
      seq);
}

std::string numberedFilterLogLines(int64_t from, int64_t to) {
  std::string text;
  for (int64_t seq = from; seq < to; ++seq) text += numberedFilterLogLine(seq);
  return text;
}

void appendMixedFilterLogLine(std::string& out, int64_t seq, Rng& r) {
  // Copies of this iterator all append to out, so it can be reused without taking back what
  // format_to returns.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "<134>1 ");
  formatLocal(it, localTime(kStartMicros + seq * 20, kZoneSeconds), "+02:00");
  fmt::format_to(it, " fw1.example.org filterlog 61422 - [meta sequenceId=\"{}\"] ", seq + 1);

  const bool block = r.below(10) < 6;
  const char* action = block ? "block" : "pass";
  const char* dir = block ? "in" : (r.below(4) == 0 ? "in" : "out");
  const char* iface = kInterfaces[r.below(std::size(kInterfaces))];
  // Blocked lines get rules 3 to 14 and passed ones 70 to 99, so the two ranges never overlap.
  const unsigned rule = block ? 3 + r.below(12) : 70 + r.below(30);
  fmt::format_to(it, "{},,,{}{:028},{},match,{},{},", rule, kBenchMarker, seq, iface, action, dir);

  // The limits below are cumulative: 45 in a hundred are IPv4 TCP, the next 25 UDP, then 8, 10, 8
  // and 4.
  const uint32_t kind = r.below(100);
  const unsigned sport = 1024 + r.below(64000);
  if (kind < 45) {  // IPv4 TCP
    static const unsigned kPorts[] = {22, 80, 443, 3389, 8080, 25, 445};
    fmt::format_to(
        it, "4,0x0,,{},{},0,DF,6,tcp,{},{},{},{},{},0,S,{},,64240,,mss;sackOK;TS;nop;wscale",
        block ? 52 + r.below(12) : 64, r.below(65535), 60, ipv4(r, "198.51.100"),
        ipv4(r, "192.0.2"), sport, kPorts[r.below(std::size(kPorts))], r.next() & 0xffffffff);
  } else if (kind < 70) {  // IPv4 UDP
    static const unsigned kPorts[] = {53, 123, 137, 161, 443, 1900, 5353};
    // len runs from 40 to 439, so the unsigned len - 20 can't wrap; 100 is written with 80 as the
    // last field.
    unsigned len = 40 + r.below(400);
    fmt::format_to(it, "4,0x0,,{},{},0,none,17,udp,{},{},{},{},{},{}", 64 + r.below(64),
                   r.below(65535), len, ipv4(r, "10.0.0"), ipv4(r, "203.0.113"), sport,
                   kPorts[r.below(std::size(kPorts))], len - 20);
  } else if (kind < 78) {  // IPv4 ICMP echo
    fmt::format_to(it, "4,0x0,,{},{},0,none,1,icmp,84,{},{},request,{},{}", 52 + r.below(12),
                   r.below(65535), ipv4(r, "198.51.100"), ipv4(r, "192.0.2"), r.below(65535),
                   r.below(1000));
  } else if (kind < 88) {  // IPv6 TCP
    fmt::format_to(it, "6,0x00,0x00000,{},tcp,6,40,{},{},{},443,20,S,{},,64800,,mss",
                   50 + r.below(14), ipv6(r, "2001:db8:85a3::"), ipv6(r, "2001:db8:1::"), sport,
                   r.next() & 0xffffffff);
  } else if (kind < 96) {  // IPv6 UDP
    fmt::format_to(it, "6,0x00,0x00000,64,udp,17,76,{},{},{},53,76", ipv6(r, "2001:db8::"),
                   ipv6(r, "2001:db8:1::"), sport);
  } else {  // ICMPv6 neighbour solicitation
    fmt::format_to(it, "6,0x00,0x00000,255,ipv6-icmp,58,32,{},ff02::1:ff00:1,datalength=32",
                   ipv6(r, "fe80::1c2b:"));
  }
  out += '\n';
}

}  // namespace agent::lines
