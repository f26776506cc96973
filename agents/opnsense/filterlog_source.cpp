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

  void add(std::string_view key, std::string_view text, bool plain) {
    list[size++] = {key, text, plain};
  }
  std::span<const JsonMember> members() const { return {list.data(), size}; }
};

// The order filterLogMembers adds them in: the keys before the fields, then the agent's
// between the first field's key and the second's.
constexpr std::string_view kRawKey = "FilterlogRaw";
static_assert(kTimestampKey < kChannelKey && kChannelKey < kComputerKey && kComputerKey < kRawKey &&
              kRawKey < kProviderKey && kProviderKey < kFilterLogKeyNames[0]);
static_assert(kFilterLogKeyNames[0] == "action" && kFilterLogKeyNames[0] < kAgentIDKey &&
              kAgentIDKey < kAgentOSKey && kAgentOSKey < kFilterLogKeyNames[1]);

constexpr std::string_view kFilterLogChannel = "OPNsenseFilter";
constexpr std::string_view kFilterLogProvider = "filterlog";

// What the members marked plain without a check rely on.
constexpr bool plainAscii(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}
static_assert(plainAscii(kTimestampKey) && plainAscii(kChannelKey) && plainAscii(kComputerKey) &&
              plainAscii(kRawKey) && plainAscii(kProviderKey) && plainAscii(kAgentIDKey) &&
              plainAscii(kAgentOSKey) && plainAscii(kHostOS) && plainAscii(kFilterLogChannel) &&
              plainAscii(kFilterLogProvider));
static_assert(std::all_of(kFilterLogKeyNames.begin(), kFilterLogKeyNames.end(), plainAscii));

// What a line's members take from the agent, and whether its texts need an escape: known
// once for the source, not looked at again for each line.
struct FilterLogContext {
  FilterLogContext(const OPNsenseConfig& c, std::string_view host)
      : cfg(c),
        hostname(host),
        hostPlain(isPlainJsonText(host)),
        agentPlain(isPlainJsonText(c.AgentID)) {}
  const OPNsenseConfig& cfg;
  std::string_view hostname;
  bool hostPlain;
  bool agentPlain;
};

// False when the line gives no event.
bool filterLogMembers(std::string_view line, const FilterLogContext& ctx, FilterLogMembers& out) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return false;

  const FilterLogFields fields = parseFilterLogLine(line);
  if (!shouldShipFilterLogEvent(fields, ctx.cfg.FilterLogSkipPass)) return false;

  // The fields lie in the part of the record that was split: when none of its bytes needs
  // an escape, none of theirs does, and one scan of it spares a check of each.
  const bool fieldsPlain = isPlainJsonText(fields.split);

  // Stored directly, empty or not: the time, channel, provider and the agent's own keys.
  // The raw line and the fields only when not empty. The keys and the fixed texts need no
  // escape (checked below); the time is digits and punctuation.
  out.add(kTimestampKey,
          std::string_view(out.timestamp, writeTimestamp(out.timestamp, filterLogTime(line))),
          true);
  out.add(kChannelKey, kFilterLogChannel, true);
  out.add(kComputerKey, ctx.hostname, ctx.hostPlain);
  if (!fields.raw.empty()) out.add(kRawKey, fields.raw, false);
  out.add(kProviderKey, kFilterLogProvider, true);
  for (size_t i = 0; i < kFilterLogKeyCount; ++i) {
    if (i == 1) {
      out.add(kAgentIDKey, ctx.cfg.AgentID, ctx.agentPlain);
      out.add(kAgentOSKey, kHostOS, true);
    }
    if (!fields.values[i].empty()) out.add(kFilterLogKeyNames[i], fields.values[i], fieldsPlain);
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
  if (!filterLogMembers(line, FilterLogContext(cfg, hostname), m)) return false;
  for (const JsonMember& member : m.members()) event.Put(member.key, member.text);
  return true;
}

namespace {

bool toJsonEvent(std::string_view line, const FilterLogContext& ctx, Event& event) {
  event.clear();
  FilterLogMembers m;
  if (!filterLogMembers(line, ctx, m)) return false;
  appendMembersJson(event.SetJson(), m.members());
  return true;
}

}  // namespace

bool filterLogLineToJsonEvent(std::string_view line, const OPNsenseConfig& cfg,
                              std::string_view hostname, Event& event) {
  return toJsonEvent(line, FilterLogContext(cfg, hostname), event);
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
  const FilterLogContext ctx(cfg, hostname);
  options.handleLine = [&](const LineRef& line) {
    if (spares.empty()) batcher.TakeSpareEvents(spares, kSpareBunch);
    Event event;
    if (!spares.empty()) {
      event = std::move(spares.back());
      spares.pop_back();
    }
    if (toJsonEvent(line.text, ctx, event)) {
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
