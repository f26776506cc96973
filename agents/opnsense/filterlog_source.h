// The filter log source: follows the firewall log, turns each line into an event (channel
// "OPNsenseFilter", provider "filterlog"), drops passed packets when so configured and
// hands every other event to the batcher.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/stop_signal.h"
#include "common/delivery/delivery_tracker.h"
#include "common/event/event.h"
#include "common/follow/source_status.h"
#include "common/pipeline/batcher.h"
#include "opnsense/filterlog_parser.h"
#include "opnsense/opnsense_config.h"
#include "opnsense/state.h"

namespace agent {

// What the source logs when its file cannot be opened, {} standing for the error; -check
// words a file it cannot open the same way.
inline constexpr const char* kFilterLogOpenFailedFormat =
    "filterlog: {} (wrong filterlog_path for your OPNsense version, or does the agent need "
    "root?)";

// Whether the line's event is shipped: always when skipPass is false or absent; otherwise
// unless the action is exactly "pass" (Pass and PASS are shipped).
bool shouldShipFilterLogEvent(const FilterLogFields& fields, std::optional<bool> skipPass);

// The handling of one line as the follower hands it over: line feeds at its end are
// removed (a carriage return stays); a blank line or a skipped pass gives nothing.
std::optional<Event> filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                                          std::string_view hostname);
// The same into `event`, emptied first (its storage kept); false when the line gives nothing.
bool filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                          std::string_view hostname, Event& event);
// The same event with its JSON written at once (Event::SetJson) instead of its members:
// byte for byte what appendEventJson writes for the event above, with no member map built
// and sorted. What the source ships.
bool filterLogLineToJsonEvent(std::string_view line, const OPNsenseConfig& cfg,
                              std::string_view hostname, Event& event);

// Follows cfg.FilterLogPath from the position saved in st, submitting each event with a
// delivery token of `tracker` (which the batcher's sender acknowledges), and saves the
// position to statePath as it moves. Returns at stop, or when the file cannot be opened
// (logged once).
void runFilterLog(OPNsenseConfig cfg, Batcher& batcher, std::string hostname, SharedState& st,
                  std::string statePath, const StopSignal& stop, DeliveryTracker* tracker,
                  SourceStatus* status = nullptr);

}  // namespace agent
