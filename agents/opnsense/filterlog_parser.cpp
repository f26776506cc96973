#include "opnsense/filterlog_parser.h"

#include <bit>

#include "common/text/ascii.h"
#include "common/text/byte_scan.h"
#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"
#include "common/text/unicode_text.h"

namespace agent {

namespace {

// Fields past the destination port are never read, so splitting stops there.
constexpr size_t kMaxFields = 22;

// Where the record starts after the last "] " in the line, or npos when there is none.
// The record follows it, so the search runs backwards, eight bytes at a time.
size_t afterLastBracketSpace(std::string_view line) {
  const char* s = line.data();
  size_t n = line.size();
  size_t end = n;  // bytes at [end, n) hold no "]" that starts a "] "
  while (end >= 8) {
    uint64_t brackets = bytesEqual(load8Low(s + end - 8), ']');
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
  return trimUnicodeSpace(line.substr(start));
}

// Whether the protocol name, upper-cased, contains TCP or UDP. No non-ASCII character
// upper-cases to one of these letters, so ASCII folding is the whole of it.
bool carriesPorts(std::string_view protocol) {
  for (size_t i = 0; i + 3 <= protocol.size(); ++i) {
    char a = asciiUpper(protocol[i]), b = asciiUpper(protocol[i + 1]),
         c = asciiUpper(protocol[i + 2]);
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
    for (uint64_t m = bytesEqual(load8Low(s + i), ','); m != 0 && n < kMaxFields; m &= m - 1) {
      ends[n++] = i + static_cast<size_t>(std::countr_zero(m)) / 8;
    }
  }
  for (; i < size && n < kMaxFields; ++i) {
    if (s[i] == ',') ends[n++] = i;
  }
  if (n < kMaxFields) ends[n++] = size;
  if (n < 9) return out;
  out.split = std::string_view(s, ends[n - 1]);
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
