#include "common/text/timefmt.h"

#include <cstdio>

namespace agent {

UtcTime nowUtc() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {secs, static_cast<int32_t>(rem)};
}

// Howard Hinnant's algorithms for the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

namespace {

void put2(char* p, unsigned v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

size_t writeTimestamp(char* buf, UtcTime t) {
  int64_t days = t.seconds / 86400;
  int64_t sod = t.seconds % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);

  char* p = buf;
  if (year >= 0 && year <= 9999) {
    auto y = static_cast<unsigned>(year);
    put2(p, y / 100);
    put2(p + 2, y % 100);
    p += 4;
  } else {
    p += std::snprintf(p, 24, "%s%04lld", year < 0 ? "-" : "",
                       static_cast<long long>(year < 0 ? -year : year));
  }
  *p++ = '-';
  put2(p, month);
  p += 2;
  *p++ = '-';
  put2(p, day);
  p += 2;
  *p++ = 'T';
  auto s = static_cast<unsigned>(sod);
  put2(p, s / 3600);
  p[2] = ':';
  put2(p + 3, s / 60 % 60);
  p[5] = ':';
  put2(p + 6, s % 60);
  p += 8;
  if (t.nanos != 0) {
    *p++ = '.';
    auto n = static_cast<unsigned>(t.nanos);
    char digits[9];
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) *p++ = digits[i];
  }
  *p++ = 'Z';
  return static_cast<size_t>(p - buf);
}

void appendTimestamp(std::string& out, UtcTime t) {
  char buf[kMaxTimestampLength];
  out.append(buf, writeTimestamp(buf, t));
}

std::string formatTimestamp(UtcTime t) {
  std::string out;
  appendTimestamp(out, t);
  return out;
}

namespace {

// The fraction of v / unit with trailing zeros dropped, as ".5" or "" when whole.
std::string fraction(uint64_t v, uint64_t unit) {
  uint64_t rem = v % unit;
  if (rem == 0) return "";
  std::string digits;
  for (uint64_t u = unit / 10; u > 0; u /= 10) {
    digits += static_cast<char>('0' + rem / u % 10);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + std::to_string(u / 1000) + fraction(u, 1000) + "us";
  if (u < 1000000000) return sign + std::to_string(u / 1000000) + fraction(u, 1000000) + "ms";
  uint64_t secs = u / 1000000000;
  std::string out = sign;
  if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
  if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
  out += std::to_string(secs % 60) + fraction(u, 1000000000) + "s";
  return out;
}

}  // namespace agent
