// The clock of the made lines: instants from a fixed start, written as local time at the
// firewall's fixed offset from UTC (RFC 5424's "+02:00", EVE's "+0200").
#pragma once

#include <time.h>

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace agent::lines {

inline constexpr int64_t kStartMicros = 1714563910'000000;  // 2024-05-01T11:45:10Z
inline constexpr int kZoneSeconds = 2 * 3600;               // the firewall runs at +02:00

// Local time fields of an instant at a fixed offset from UTC.
struct LocalTime {
  struct tm tm {};
  int64_t micros = 0;
};

inline LocalTime localTime(int64_t epochMicros, int offsetSeconds) {
  LocalTime t;
  time_t secs = static_cast<time_t>(epochMicros / 1'000'000 + offsetSeconds);
  ::gmtime_r(&secs, &t.tm);
  t.micros = epochMicros % 1'000'000;
  return t;
}

// "2024-05-01T13:45:10.000020" and the zone as given.
template <typename Out>
void formatLocal(Out out, const LocalTime& t, std::string_view zone) {
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", t.tm.tm_year + 1900,
                 t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.micros,
                 zone);
}

}  // namespace agent::lines
