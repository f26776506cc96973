// The firewall log line parser: one syslog line (RFC 5424 or RFC 3164) carrying pf's
// comma-separated filterlog record becomes its named fields and its event time.
//
// Neither function fails: a line of another shape gives fewer fields, and a line without
// a usable time gives the current time. Both run on every firewall line, so the parser
// copies nothing: the fields are views into the caller's line and are valid only while
// that line's bytes are.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text/timefmt.h"

namespace agent {

// The fields the parser reads, in the byte order of their event keys: the order the JSON
// writer puts members in, so that an event filled in this order needs little sorting.
enum class FilterLogKey : uint8_t {
  Action,
  DestIp,
  DestPort,
  Direction,
  Interface,
  IpVersion,
  Length,
  Protocol,
  ProtocolId,
  Reason,
  RuleNumber,
  SrcIp,
  SrcPort,
  Ttl,
};
inline constexpr size_t kFilterLogKeyCount = 14;

// The event key of each field.
inline constexpr std::array<std::string_view, kFilterLogKeyCount> kFilterLogKeyNames = {
    "action",   "dest_ip",     "dest_port", "direction",   "interface", "ip_version", "length",
    "protocol", "protocol_id", "reason",    "rule_number", "src_ip",    "src_port",   "ttl",
};

static_assert(std::is_sorted(kFilterLogKeyNames.begin(), kFilterLogKeyNames.end()));

// The field map of one line. `raw` (event key "FilterlogRaw") is always the whole line;
// a field is present only when its section was read and its text is not empty, and then
// holds that text exactly as written (not trimmed, not checked).
struct FilterLogFields {
  std::string_view raw;
  std::array<std::string_view, kFilterLogKeyCount> values;  // empty: absent
  std::string_view split;  // the part of the line the fields were split from: all lie in it

  std::string_view get(FilterLogKey key) const { return values[static_cast<size_t>(key)]; }
  std::string_view action() const { return get(FilterLogKey::Action); }
};

// The line without its line feed. The record is what follows the last "] " (RFC 5424),
// or else the first "]:" after "filterlog[" (RFC 3164), with white space trimmed from
// both ends; a line without "filterlog" holds no record.
FilterLogFields parseFilterLogLine(std::string_view line);

// The line's own time (its second space-separated part, an RFC 3339 date-time); the
// current time when there is none or it does not parse.
UtcTime filterLogTime(std::string_view line);

// For testing: the line's time in UTC in the event timestamp form, and each present field
// of a line, as f(key name, value) in the order of their keys.
std::string filterLogTimestamp(std::string_view line);
template <typename F>
void forEachFilterLogField(const FilterLogFields& fields, F&& f) {
  for (size_t i = 0; i < kFilterLogKeyCount; ++i) {
    if (!fields.values[i].empty()) f(kFilterLogKeyNames[i], fields.values[i]);
  }
}

}  // namespace agent
