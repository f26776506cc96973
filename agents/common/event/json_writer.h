// The JSON the agent sends: compact, object members in ascending byte order of their
// keys, <, > and & escaped as \u003c \u003e \u0026, U+2028/U+2029 escaped, and each byte
// that is not part of valid UTF-8 replaced by U+FFFD. Every function appends to `out`,
// so one buffer can be reused for batch after batch.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/event/event.h"

namespace agent {

// A JSON string literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);

// One event as a JSON object; an event holding JSON written by its source (Event::json)
// is copied as it is.
void appendEventJson(std::string& out, const Event& event);

// Whether the text goes between the quotes as it is: no byte to escape and no byte
// above 0x7F (valid UTF-8 needs no escape, but is not checked here).
bool isPlainJsonText(std::string_view text);

// One text member of an object, for appendMembersJson. `plain`: the source has checked
// (isPlainJsonText) that neither the key nor the text needs an escape, so both are
// copied as they are, unchecked.
struct JsonMember {
  std::string_view key;
  std::string_view text;
  bool plain = false;
};

// An object of text members as appendEventJson writes an event holding them: for a source
// that knows its members' order and writes its events' JSON itself. The keys must be
// distinct and given in ascending byte order (the writer does not sort them).
void appendMembersJson(std::string& out, std::span<const JsonMember> members);

// A list of events as a JSON array of objects.
void appendEventsJson(std::string& out, std::span<const Event> events);

// The heartbeat body: {"agent.id":"<agentID>","agent.os":"<agentOS>"}.
void appendHeartbeatJson(std::string& out, std::string_view agentID, std::string_view agentOS);

}  // namespace agent
