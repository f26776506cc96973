// The JSON the agent sends: compact, object members in ascending byte order of their
// keys, <, > and & escaped as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each byte
// that is not part of valid UTF-8 replaced by U+FFFD. Every function appends to `out`,
// so one buffer can be reused for batch after batch.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/event.h"

namespace agent {

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// One event as a JSON object.
void appendEventJson(std::string& out, const Event& event);

// A list of events as a JSON array of objects.
void appendEventsJson(std::string& out, std::span<const Event> events);

// The heartbeat body: {"agent.id":"<agentID>","agent.os":"<agentOS>"}.
void appendHeartbeatJson(std::string& out, std::string_view agentID, std::string_view agentOS);

}  // namespace agent
