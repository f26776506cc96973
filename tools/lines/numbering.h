// How a made line carries its sequence number, and how it is read back out of an event:
// the number follows a marker (",lbl" in the rule label of the tests' filter log record,
// "bseq" in the benchmark's filter log label and EVE alert signature). Whatever the agent
// makes of the line, the marker and digits survive into the event the sink records.
#pragma once

#include <cstdint>
#include <string_view>

namespace agent::lines {

// The tests' filter log record: ",lbl" then the number, unpadded.
inline constexpr std::string_view kLabelMarker = ",lbl";
// The benchmark's lines: "bseq" then the number, zero-padded.
inline constexpr std::string_view kBenchMarker = "bseq";

// The number after the first `marker` in text, or -1 when there is no marker or no digits
// after it.
int64_t sequenceAfter(std::string_view text, std::string_view marker);

}  // namespace agent::lines
