#include "common/text/rfc3339.h"

#include <cstdint>

namespace agent {

namespace {

// A cursor over the text; every read either consumes what it expects or fails.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool atEnd() const { return p_ == end_; }
  bool peekDigit() const { return p_ < end_ && isDigit(*p_); }
  bool peek(char c) const { return p_ < end_ && *p_ == c; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }

  // Exactly n digits.
  bool digits(int n, unsigned& value) {
    if (end_ - p_ < n) return false;
    unsigned v = 0;
    for (int i = 0; i < n; ++i) {
      if (!isDigit(p_[i])) return false;
      v = v * 10 + static_cast<unsigned>(p_[i] - '0');
    }
    p_ += n;
    value = v;
    return true;
  }

  // One or two digits.
  bool oneOrTwoDigits(unsigned& value) {
    if (!peekDigit()) return false;
    value = static_cast<unsigned>(*p_++ - '0');
    if (peekDigit()) value = value * 10 + static_cast<unsigned>(*p_++ - '0');
    return true;
  }

  // One or more digits as nanoseconds: the first nine count, the rest are dropped.
  bool fraction(int32_t& nanos) {
    if (!peekDigit()) return false;
    int32_t v = 0;
    int n = 0;
    while (peekDigit()) {
      if (n < 9) {
        v = v * 10 + (*p_ - '0');
        ++n;
      }
      ++p_;
    }
    for (; n < 9; ++n) v *= 10;
    nanos = v;
    return true;
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  const char* p_;
  const char* end_;
};

bool isLeapYear(unsigned y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(unsigned y, unsigned m) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

// The instants whose UTC form has a four-digit year.
constexpr int64_t kFirstSecond = -62167219200;  // 0000-01-01T00:00:00Z
constexpr int64_t kEndSecond = 253402300800;    // 10000-01-01T00:00:00Z

}  // namespace

std::optional<UtcTime> parseTimestamp(std::string_view text, TimeForm form) {
  const bool suricata = form == TimeForm::Suricata;
  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.take('-') || !r.digits(2, month) || !r.take('-') ||
      !r.digits(2, day) || !r.take('T')) {
    return std::nullopt;
  }
  bool hourRead = suricata ? r.oneOrTwoDigits(hour) : r.digits(2, hour);
  if (!hourRead || !r.take(':') || !r.digits(2, minute) || !r.take(':') || !r.digits(2, second)) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (r.take('.') || (suricata && r.take(','))) {
    if (!r.fraction(nanos)) return std::nullopt;
  }

  int sign;
  if (r.take('+')) {
    sign = 1;
  } else if (r.take('-')) {
    sign = -1;
  } else if (!suricata && r.take('Z')) {
    sign = 0;
  } else {
    return std::nullopt;
  }
  unsigned offHours = 0, offMinutes = 0;
  if (sign != 0) {
    if (!r.digits(2, offHours)) return std::nullopt;
    if (!suricata && !r.take(':')) return std::nullopt;
    if (!r.digits(2, offMinutes)) return std::nullopt;
  }
  if (!r.atEnd()) return std::nullopt;

  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59 || offHours > 23 || offMinutes > 59) {
    return std::nullopt;
  }

  int64_t secs = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  secs -= sign * static_cast<int64_t>(offHours * 3600 + offMinutes * 60);
  // An offset can carry the first and last days of the four-digit years past either end
  // (0000-01-01T00:00:00+01:00); such an instant has no four-digit UTC form to send.
  if (secs < kFirstSecond || secs >= kEndSecond) return std::nullopt;
  return UtcTime{secs, nanos};
}

}  // namespace agent
