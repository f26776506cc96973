#include "opnsense/filterlog_source.h"

#include <utility>
#include <vector>

#include "common/follower.h"

namespace agent {

bool shouldShipFilterLogEvent(const FilterLogFields& fields, std::optional<bool> skipPass) {
  if (!skipPass.value_or(false)) return true;
  return fields.action() != "pass";
}

std::optional<Event> filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                                          std::string_view hostname) {
  Event event;
  if (!filterLogLineToEvent(line, cfg, hostname, event)) return std::nullopt;
  return event;
}

bool filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                          std::string_view hostname, Event& event) {
  event.clear();
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return false;

  FilterLogFields fields = parseFilterLogLine(line);
  if (!shouldShipFilterLogEvent(fields, cfg.FilterLogSkipPass)) return false;

  // What NewEvent stores, except that @timestamp is the line's time at once rather than
  // the current time replaced a moment later: one clock read and format fewer per line.
  char timestamp[kMaxTimestampLength];
  event.Put("@timestamp",
            std::string_view(timestamp, writeTimestamp(timestamp, filterLogTime(line))));
  event.Put("Channel", "OPNsenseFilter");
  event.Put("Provider", "filterlog");
  event.SetAgent(cfg.AgentID, kHostOS, hostname);
  event.Set("FilterlogRaw", fields.raw);
  fields.forEach([&event](std::string_view key, std::string_view value) { event.Set(key, value); });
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
  constexpr size_t kSpareBunch = 64;
  std::vector<Event> spares;
  options.handleLine = [&](const LineRef& line) {
    if (spares.empty()) batcher.TakeSpareEvents(spares, kSpareBunch);
    auto spare = [&spares] {
      Event e = std::move(spares.back());
      spares.pop_back();
      return e;
    };
    Event event = spares.empty() ? Event() : spare();
    if (filterLogLineToEvent(line.text, cfg, hostname, event)) {
      line.submit(std::move(event));
    } else {
      spares.push_back(std::move(event));
    }
  };
  options.submit = [&batcher](Event& event, const std::function<bool()>& keepWaiting) {
    return batcher.Submit(event, keepWaiting);
  };
  if (cfg.MaxLineBytes > 0) options.maxLineBytes = static_cast<size_t>(cfg.MaxLineBytes);
  options.openFailedFormat = kFilterLogOpenFailedFormat;
  options.reopenFailedFormat = "filterlog: reopening after rotation: {}";
  options.tracker = tracker;
  options.status = status;
  FollowLog(options, stop);
}

}  // namespace agent
