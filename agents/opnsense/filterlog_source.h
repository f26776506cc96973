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

// The event of one line as the follower hands it over, its JSON written at once
// (Event::SetJson) into `event`, emptied first (its storage kept, its token cleared): line
// feeds at the line's end are removed (a carriage return stays); a blank line or a skipped
// pass gives nothing, and false. What the source ships.
bool filterLogLineToJsonEvent(std::string_view line, const OPNsenseConfig& cfg,
                              std::string_view hostname, Event& event);

// Follows cfg.FilterLogPath from the position saved in resumeState, submitting each event
// with a delivery token of `tracker` (which the batcher's sender acknowledges), and saves
// the position to statePath as it moves (at SharedState's pace; at once at the stop). Returns at
// stop only: a file that cannot be opened is logged once and looked for again each second.
void runFilterLog(OPNsenseConfig cfg, Batcher& batcher, std::string hostname,
                  SharedState& resumeState, std::string statePath, const StopSignal& stop,
                  DeliveryTracker* tracker, SourceStatus* status = nullptr);

// For testing: the same event with its members stored instead of its JSON, the reference
// the JSON above is held to (appendEventJson writes it byte for byte the same).
std::optional<Event> filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                                          std::string_view hostname);
// The same into `event`, emptied first (its storage kept); false when the line gives nothing.
bool filterLogLineToEvent(std::string_view line, const OPNsenseConfig& cfg,
                          std::string_view hostname, Event& event);

}  // namespace agent
