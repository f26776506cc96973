#include "opnsense/filterlog_parser.h"

#include <bit>
#include <cstring>

#include "common/rfc3339.h"
#include "common/timefmt.h"

namespace agent {

namespace {

// Fields past the destination port are never read, so splitting stops there.
constexpr size_t kMaxFields = 22;

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the Unicode white space character that starts at s, or 0. Besides ASCII:
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
size_t spaceAt(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  if (isAsciiSpace(s[0])) return 1;
  if (n >= 2 && s[0] == 0xC2 && (s[1] == 0x85 || s[1] == 0xA0)) return 2;
  if (n < 3) return 0;
  switch (s[0]) {
    case 0xE1:
      return s[1] == 0x9A && s[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (s[1] == 0x80) {
        return s[2] <= 0x8A || s[2] == 0xA8 || s[2] == 0xA9 || s[2] == 0xAF ? 3 : 0;
      }
      return s[1] == 0x81 && s[2] == 0x9F ? 3 : 0;
    case 0xE3:
      return s[1] == 0x80 && s[2] == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the Unicode white space character that ends at s + n, or 0.
size_t spaceBefore(const unsigned char* s, size_t n) {
  if (n == 0) return 0;
  if (isAsciiSpace(s[n - 1])) return 1;
  if (s[n - 1] < 0x80) return 0;
  if (n >= 2 && spaceAt(s + n - 2, 2) == 2) return 2;
  if (n >= 3 && spaceAt(s + n - 3, 3) == 3) return 3;
  return 0;
}

std::string_view trimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t begin = 0, end = text.size();
  while (size_t k = spaceAt(s + begin, end - begin)) begin += k;
  while (size_t k = spaceBefore(s + begin, end - begin)) end -= k;
  return text.substr(begin, end - begin);
}

constexpr uint64_t kOnes = 0x0101010101010101;
constexpr uint64_t kHighBits = 0x8080808080808080;

// Eight bytes with the first in the lowest bits, whatever the machine's byte order.
uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The high bit of exactly those of the eight bytes that equal c.
uint64_t bytesEqual(uint64_t v, char c) {
  uint64_t x = v ^ (kOnes * static_cast<unsigned char>(c));
  return ~(((x & ~kHighBits) + ~kHighBits) | x) & kHighBits;
}

// Where the record starts after the last "] " in the line, or npos when there is none.
// The record follows it, so the search runs backwards, eight bytes at a time.
size_t afterLastBracketSpace(std::string_view line) {
  const char* s = line.data();
  size_t n = line.size();
  size_t end = n;  // bytes at [end, n) hold no "]" that starts a "] "
  while (end >= 8) {
    uint64_t brackets = bytesEqual(load8(s + end - 8), ']');
    while (brackets != 0) {
      // Highest first: the last bracket in the word.
      int top = 63 - std::countl_zero(brackets);
      size_t at = end - 8 + static_cast<size_t>(top) / 8;
      if (at + 1 < n && s[at + 1] == ' ') return at + 2;
      brackets ^= uint64_t{1} << top;
    }
    end -= 8;
  }
  for (size_t at = end; at-- > 0;) {
    if (s[at] == ']' && at + 1 < n && s[at + 1] == ' ') return at + 2;
  }
  return std::string_view::npos;
}

std::string_view locateRecord(std::string_view line) {
  size_t start = afterLastBracketSpace(line);
  if (start == std::string_view::npos) {
    size_t prog = line.find("filterlog[");
    if (prog == std::string_view::npos) return {};
    size_t colon = line.find("]:", prog);
    if (colon == std::string_view::npos) return {};
    start = colon + 2;
  }
  return trimSpace(line.substr(start));
}

// Whether the protocol name, upper-cased, contains TCP or UDP. No non-ASCII character
// upper-cases to one of these letters, so ASCII folding is the whole of it.
bool carriesPorts(std::string_view protocol) {
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  for (size_t i = 0; i + 3 <= protocol.size(); ++i) {
    char a = up(protocol[i]), b = up(protocol[i + 1]), c = up(protocol[i + 2]);
    if ((a == 'T' && b == 'C' && c == 'P') || (a == 'U' && b == 'D' && c == 'P')) return true;
  }
  return false;
}

}  // namespace

FilterLogFields parseFilterLogLine(std::string_view line) {
  FilterLogFields out;
  out.raw = line;
  if (line.find("filterlog") == std::string_view::npos) return out;
  std::string_view record = locateRecord(line);
  if (record.empty()) return out;

  // Commas are found eight bytes at a time; splitting stops after field kMaxFields - 1.
  // Only the field ends are kept (uninitialised storage: this runs for every line).
  const char* s = record.data();
  const size_t size = record.size();
  size_t ends[kMaxFields];
  size_t n = 0;  // the number of fields, counted up to kMaxFields
  size_t i = 0;
  for (; i + 8 <= size && n < kMaxFields; i += 8) {
    for (uint64_t m = bytesEqual(load8(s + i), ','); m != 0 && n < kMaxFields; m &= m - 1) {
      ends[n++] = i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
  }
  for (; i < size && n < kMaxFields; ++i) {
    if (s[i] == ',') ends[n++] = i;
  }
  if (n < kMaxFields) ends[n++] = size;
  if (n < 9) return out;
  auto f = [&](size_t k) {
    size_t begin = k == 0 ? 0 : ends[k - 1] + 1;
    return std::string_view(s + begin, ends[k] - begin);
  };

  auto& v = out.values;
  auto put = [&v](FilterLogKey key, std::string_view text) { v[static_cast<size_t>(key)] = text; };
  put(FilterLogKey::RuleNumber, f(0));
  put(FilterLogKey::Interface, f(4));
  put(FilterLogKey::Reason, f(5));
  put(FilterLogKey::Action, f(6));
  put(FilterLogKey::Direction, f(7));
  put(FilterLogKey::IpVersion, f(8));

  if (f(8) == "4" && n >= 20) {
    put(FilterLogKey::Ttl, f(11));
    put(FilterLogKey::Protocol, f(16));
    put(FilterLogKey::Length, f(17));
    put(FilterLogKey::SrcIp, f(18));
    put(FilterLogKey::DestIp, f(19));
    if (n >= 22 && carriesPorts(f(16))) {
      put(FilterLogKey::SrcPort, f(20));
      put(FilterLogKey::DestPort, f(21));
    }
  } else if (f(8) == "6" && n >= 17) {
    put(FilterLogKey::Ttl, f(11));
    put(FilterLogKey::Protocol, f(12));
    put(FilterLogKey::ProtocolId, f(13));
    put(FilterLogKey::Length, f(14));
    put(FilterLogKey::SrcIp, f(15));
    put(FilterLogKey::DestIp, f(16));
  }
  return out;
}

UtcTime filterLogTime(std::string_view line) {
  // The second of the parts split at single spaces: between the first and second space.
  size_t first = line.find(' ');
  if (first != std::string_view::npos) {
    std::string_view rest = line.substr(first + 1);
    std::string_view second = rest.substr(0, rest.find(' '));
    if (auto t = parseTimestamp(second, TimeForm::Rfc3339)) return *t;
  }
  return nowUtc();
}

std::string filterLogTimestamp(std::string_view line) {
  return formatTimestamp(filterLogTime(line));
}

}  // namespace agent
