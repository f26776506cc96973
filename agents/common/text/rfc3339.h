// Strict, allocation-free readers of the two date-time forms the agent meets:
// - Rfc3339: 2024-05-01T13:45:10.120+02:00 (upper-case T, "Z" or an offset with a colon,
//   optional point and fraction digits, cut at nine);
// - Suricata: 2024-05-01T13:45:10.123456+0200 (an offset without a colon, never "Z";
//   a point or a comma before the fraction, cut at nine digits).
// Both check the calendar (days per month, leap years) and the time ranges.
#pragma once

#include <optional>
#include <string_view>

#include "common/text/timefmt.h"

namespace agent {

enum class TimeForm { Rfc3339, Suricata };

// The instant in UTC, or nothing when `text` is not exactly of the form or the instant
// falls outside the years 0000 to 9999 in UTC (which an offset can bring about).
std::optional<UtcTime> parseTimestamp(std::string_view text, TimeForm form);

}  // namespace agent
