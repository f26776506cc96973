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
// puts them: what NewEvent and SetAgent store, the raw line and the fields. @timestamp is
// the line's own time at once rather than the current time replaced a moment later.
struct FilterLogMembers {
  char timestamp[kMaxTimestampLength];
  std::array<JsonMember, 7 + kFilterLogKeyCount> list;
  size_t size = 0;

  void add(std::string_view key, std::string_view text) { list[size++] = {key, text}; }
  std::span<const JsonMember> members() const { return {list.data(), size}; }
};

// The agent's keys fall between the first field's key and the second's.
static_assert(kFilterLogKeyNames[0] == "action" && kFilterLogKeyNames[0] < "agent.id" &&
              std::string_view("agent.os") < kFilterLogKeyNames[1]);

// False when the line gives no event.
bool filterLogMembers(std::string_view line, const OPNsenseConfig& cfg, std::string_view hostname,
                      FilterLogMembers& out) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return false;

  const FilterLogFields fields = parseFilterLogLine(line);
  if (!shouldShipFilterLogEvent(fields, cfg.FilterLogSkipPass)) return false;

  // Stored directly, empty or not: the time, channel, provider and the agent's own keys.
  // The raw line and the fields only when not empty.
  out.add("@timestamp",
          std::string_view(out.timestamp, writeTimestamp(out.timestamp, filterLogTime(line))));
  out.add("Channel", "OPNsenseFilter");
  out.add("Computer", hostname);
  if (!fields.raw.empty()) out.add("FilterlogRaw", fields.raw);
  out.add("Provider", "filterlog");
  for (size_t i = 0; i < kFilterLogKeyCount; ++i) {
    if (i == 1) {
      out.add("agent.id", cfg.AgentID);
      out.add("agent.os", kHostOS);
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

void runFilterLog(OPNsenseConfig cfg, Batcher& batcher, std::string hostname, SharedState& st,
                  std::string statePath, const StopSignal& stop, DeliveryTracker* tracker,
                  SourceStatus* status) {
  FollowSpec options;
  options.path = cfg.FilterLogPath;
  options.name = "filterlog";
  options.getPosition = [&st] { return st.filterLogPosition(); };
  options.setPosition = [&st, &statePath](const FilePosition& position) {
    st.setFilterLogPosition(position, statePath);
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
  if (cfg.MaxLineBytes > 0) options.maxLineBytes = static_cast<size_t>(cfg.MaxLineBytes);
  options.openFailedFormat = kFilterLogOpenFailedFormat;
  options.reopenFailedFormat = "filterlog: reopening after rotation: {}";
  options.tracker = tracker;
  options.status = status;
  FollowLog(options, stop);
}

}  // namespace agent
