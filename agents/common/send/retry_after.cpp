/*
 * Turns a header value into a wait by consuming it from the front. Small parsers share one
 * string_view: each takes its piece off and returns true, or returns false, and date chains them
 * with && so that the first mismatch ends the parse. parseRetryAfter trims the value, then lets
 * its first character choose between a count of seconds and a date. No state is kept between
 * calls.
 */
#include "common/send/retry_after.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <string_view>

namespace agent {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A run of minDigits to maxDigits digits, taken from the front.
bool number(std::string_view& s, size_t minDigits, size_t maxDigits, int& out) {
  // Stops at maxDigits even if more digits follow: the extra one stays in s, where the caller's
  // next literal fails on it.
  size_t n = 0;
  while (n < s.size() && n < maxDigits && s[n] >= '0' && s[n] <= '9') ++n;
  if (n < minDigits) return false;
  std::from_chars(s.data(), s.data() + n, out);
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view what) {
  if (!s.starts_with(what)) return false;
  s.remove_prefix(what.size());
  return true;
}

bool month(std::string_view& s, unsigned& out) {
  constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    // A failed try leaves s untouched, so the next name is matched from the same place.
    if (literal(s, kMonths[i])) {
      out = i + 1;
      return true;
    }
  }
  return false;
}

bool clock(std::string_view& s, int& h, int& m, int& sec) {
  // A second of 60 passes, for a leap second; date adds it up, so 08:49:60 becomes 08:50:00.
  return number(s, 2, 2, h) && literal(s, ":") && number(s, 2, 2, m) && literal(s, ":") &&
         number(s, 2, 2, sec) && h < 24 && m < 60 && sec < 61;
}

std::optional<std::chrono::sys_seconds> date(std::string_view s) {
  int day = 0;
  unsigned mon = 0;
  int year = 0;
  int h = 0;
  int m = 0;
  int sec = 0;
  const size_t comma = s.find(',');
  bool ok = false;
  // The comma's place tells the forms apart: index 3 means a three-letter day name. The name
  // itself is not checked.
  if (comma == 3) {  // IMF-fixdate
    s.remove_prefix(4);
    ok = literal(s, " ") && number(s, 2, 2, day) && literal(s, " ") && month(s, mon) &&
         literal(s, " ") && number(s, 4, 4, year) && literal(s, " ") && clock(s, h, m, sec) &&
         s == " GMT";
  } else if (comma != std::string_view::npos) {  // RFC 850, two-digit year
    s.remove_prefix(comma + 1);
    ok = literal(s, " ") && number(s, 2, 2, day) && literal(s, "-") && month(s, mon) &&
         literal(s, "-") && number(s, 2, 2, year) && literal(s, " ") && clock(s, h, m, sec) &&
         s == " GMT";
    // Such dates come only from old servers: 70-99 are read as 19xx, the rest as 20xx.
    year += year < 70 ? 2000 : 1900;
  } else if (s.size() > 4) {  // asctime
    s.remove_prefix(4);
    ok = month(s, mon) && literal(s, " ");
    // In "Nov  6" the literal above took one space and this takes the padding, leaving "6" for
    // number.
    if (ok && s.starts_with(' ')) s.remove_prefix(1);  // a day of one digit, padded
    ok = ok && number(s, 1, 2, day) && literal(s, " ") && clock(s, h, m, sec) && literal(s, " ") &&
         number(s, 4, 4, year) && s.empty();
  }
  if (!ok) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{mon},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Refuses what the digit counts let through, such as day 00 or 31 Feb.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(sec);
}

}  // namespace

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  if (value.front() >= '0' && value.front() <= '9') {
    int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // On overflow from_chars still moves end past all the digits, so this refuses "120x" but lets
    // an overlong number reach the next check.
    if (end != value.data() + value.size()) return std::nullopt;
    // Past what any int64 holds, it is only "a long time".
    if (ec == std::errc::result_out_of_range) seconds = INT64_MAX / 2;
    return std::chrono::seconds(seconds);
  }
  const std::optional<std::chrono::sys_seconds> at = date(value);
  if (!at) return std::nullopt;
  // Rounded up, so the wait doesn't end before the date: 1.2 s left gives 2 s.
  const auto wait = std::chrono::ceil<std::chrono::seconds>(*at - now);
  return wait > std::chrono::seconds(0) ? wait : std::chrono::seconds(0);
}

}  // namespace agent
