// Time as the agent writes it: event timestamps (RFC 3339 in UTC, "Z", up to nine
// fraction digits with trailing zeros dropped) and duration texts (1s, 32s, 1m0s).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace agent {

// An instant: whole seconds since the Unix epoch and the nanoseconds within that second.
struct UtcTime {
  int64_t seconds = 0;
  int32_t nanos = 0;  // 0 to 999999999
  bool operator==(const UtcTime&) const = default;
};

UtcTime nowUtc();

// 2024-05-01T13:45:10Z, 2024-05-01T13:45:10.12Z, 2024-05-01T13:45:10.000000005Z.
std::string formatTimestamp(UtcTime t);
void appendTimestamp(std::string& out, UtcTime t);

// The same without allocating: written to buf, which holds at least kMaxTimestampLength
// bytes; returns the length.
inline constexpr size_t kMaxTimestampLength = 48;
size_t writeTimestamp(char* buf, UtcTime t);

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day);
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

// A duration as text: 0s, 500ms, 1s, 1.5s, 32s, 1m0s, 1h0m0s.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace agent
