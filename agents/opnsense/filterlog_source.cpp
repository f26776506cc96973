#include "opnsense/filterlog_source.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <span>
#include <utility>
#include <vector>

#include "common/event/json_writer.h"
#include "common/follow/follower.h"

namespace agent {

bool shouldShipFilterLogEvent(const FilterLogFields& fields, std::optional<bool> skipPass) {
  if (!skipPass.value_or(false)) return true;
  return fields.action() != "pass";
}

namespace {

// The members of a line's event, in ascending byte order of their keys as the JSON writer
// puts them: the keys every event carries (the time is the line's own), the raw line and the
// fields.
struct FilterLogMembers {
  char timestamp[kMaxTimestampLength];
  std::array<JsonMember, 7 + kFilterLogKeyCount> list;
  size_t size = 0;

  void add(std::string_view key, std::string_view text) { list[size++] = {key, text}; }
  std::span<const JsonMember> members() const { return {list.data(), size}; }
};

// The order filterLogMembers adds them in: the keys before the fields, then the agent's
// between the first field's key and the second's.
constexpr std::string_view kRawKey = "FilterlogRaw";
static_assert(kTimestampKey < kChannelKey && kChannelKey < kComputerKey && kComputerKey < kRawKey &&
              kRawKey < kProviderKey && kProviderKey < kFilterLogKeyNames[0]);
static_assert(kFilterLogKeyNames[0] == "action" && kFilterLogKeyNames[0] < kAgentIDKey &&
              kAgentIDKey < kAgentOSKey && kAgentOSKey < kFilterLogKeyNames[1]);

// False when the line gives no event.
bool filterLogMembers(std::string_view line, const OPNsenseConfig& cfg, std::string_view hostname,
                      FilterLogMembers& out) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return false;

  const FilterLogFields fields = parseFilterLogLine(line);
  if (!shouldShipFilterLogEvent(fields, cfg.FilterLogSkipPass)) return false;

  // Stored directly, empty or not: the time, channel, provider and the agent's own keys.
  // The raw line and the fields only when not empty.
  out.add(kTimestampKey,
          std::string_view(out.timestamp, writeTimestamp(out.timestamp, filterLogTime(line))));
  out.add(kChannelKey, "OPNsenseFilter");
  out.add(kComputerKey, hostname);
  if (!fields.raw.empty()) out.add(kRawKey, fields.raw);
  out.add(kProviderKey, "filterlog");
  for (size_t i = 0; i < kFilterLogKeyCount; ++i) {
    if (i == 1) {
      out.add(kAgentIDKey, cfg.AgentID);
      out.add(kAgentOSKey, kHostOS);
    }
    if (!fields.values[i].empty()) out.add(kFilterLogKeyNames[i], fields.values[i]);
  }
  assert(std::is_sorted(out.list.begin(), out.list.begin() + static_cast<ptrdiff_t>(out.size),
                        [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; }));
  return true;
}

}  // namespace

std::optional<Event> filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                                          std::string_view hostname) {
  Event event;
  if (!filterLogLineToEvent(line, cfg, hostname, event)) return std::nullopt;
  return event;
}

bool filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                          std::string_view hostname, Event& event) {
  event.clear();
  FilterLogMembers m;
  if (!filterLogMembers(line, cfg, hostname, m)) return false;
  for (const JsonMember& member : m.members()) event.Put(member.key, member.text);
  return true;
}

bool filterLogLineToJsonEvent(std::string_view line, const OPNsenseConfig& cfg,
                              std::string_view hostname, Event& event) {
  event.clear();
  FilterLogMembers m;
  if (!filterLogMembers(line, cfg, hostname, m)) return false;
  appendMembersJson(event.SetJson(), m.members());
  return true;
}

void runFilterLog(OPNsenseConfig cfg, Batcher& batcher, std::string hostname,
                  SharedState& resumeState, std::string statePath, const StopSignal& stop,
                  DeliveryTracker* tracker, SourceStatus* status) {
  FollowOptions options;
  options.path = cfg.FilterLogPath;
  options.name = "filterlog";
  options.getPosition = [&resumeState] { return resumeState.filterLogPosition(); };
  options.setPosition = [&resumeState, &statePath, &stop](const FilePosition& position) {
    resumeState.setFilterLogPosition(position, statePath, stop.raised());
  };
  // Events the batcher has written come back to be filled again: no allocation per line.
  // Each carries its JSON, written here in one pass from the parsed line.
  constexpr size_t kSpareBunch = 64;
  std::vector<Event> spares;
  options.handleLine = [&](const LineRef& line) {
    if (spares.empty()) batcher.TakeSpareEvents(spares, kSpareBunch);
    Event event;
    if (!spares.empty()) {
      event = std::move(spares.back());
      spares.pop_back();
    }
    if (filterLogLineToJsonEvent(line.text, cfg, hostname, event)) {
      line.submit(std::move(event));
    } else {
      spares.push_back(std::move(event));
    }
  };
  options.submit = [&batcher](Event& event, const std::function<bool()>& keepWaiting) {
    return batcher.SubmitOrGiveUp(event, keepWaiting);
  };
  options.maxLineBytes = static_cast<size_t>(cfg.MaxLineBytes);
  options.openFailedFormat = kFilterLogOpenFailedFormat;
  options.reopenFailedFormat = "filterlog: reopening after rotation: {}";
  options.tracker = tracker;
  options.status = status;
  FollowLog(options, stop);
}

}  // namespace agent
