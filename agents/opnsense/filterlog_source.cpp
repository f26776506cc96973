#include "opnsense/filterlog_source.h"

#include <utility>

#include "common/follower.h"

namespace agent {

bool shouldShipFilterLogEvent(const FilterLogFields& fields, std::optional<bool> skipPass) {
  if (!skipPass.value_or(false)) return true;
  return fields.action() != "pass";
}

std::optional<Event> filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                                          std::string_view hostname) {
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;

  FilterLogFields fields = parseFilterLogLine(line);
  if (!shouldShipFilterLogEvent(fields, cfg.FilterLogSkipPass)) return std::nullopt;

  // What NewEvent stores, except that @timestamp is the line's time at once rather than
  // the current time replaced a moment later: one clock read and format fewer per line.
  char timestamp[kMaxTimestampLength];
  Event event;
  event.Put("@timestamp",
            std::string_view(timestamp, writeTimestamp(timestamp, filterLogTime(line))));
  event.Put("Channel", "OPNsenseFilter");
  event.Put("Provider", "filterlog");
  event.SetAgent(cfg.AgentID, kHostOS, hostname);
  event.Set("FilterlogRaw", fields.raw);
  fields.forEach([&event](std::string_view key, std::string_view value) { event.Set(key, value); });
  return event;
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
  options.handleLine = [&](const LineRef& line) {
    std::optional<Event> event = filterLogLineToEvent(line.text, cfg, hostname);
    if (event) line.submit(std::move(*event));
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
