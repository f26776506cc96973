// Filter log lines as the syslog service writes pf's records (RFC 5424), each carrying its
// sequence number (see numbering.h), newline included.
//
// Two shapes: one fixed block record whose only change is its number, for tests that
// compare a shipped line byte for byte; and a mix of what a busy firewall writes (IPv4
// TCP, UDP and ICMP, IPv6 TCP, UDP and ICMPv6, blocked and passed), drawn from an Rng, for
// the benchmark.
#pragma once

#include <cstdint>
#include <string>

#include "lines/rng.h"

namespace agent::lines {

// One block record (shipped whatever filterlog_skip_pass says), numbered ",lbl<seq>".
std::string numberedFilterLogLine(int64_t seq);
// Lines [from, to) of numberedFilterLogLine, back to back.
std::string numberedFilterLogLines(int64_t from, int64_t to);

// Appends line `seq` of the mix, numbered "bseq" and 28 digits in the rule label (as long
// as a real label); its timestamp 20 µs after line seq - 1's. The same seed and the same
// seqs in order give the same bytes.
void appendMixedFilterLogLine(std::string& out, int64_t seq, Rng& r);

}  // namespace agent::lines
