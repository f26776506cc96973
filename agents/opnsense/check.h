// -check: tries what the agent needs before it ships a single event, and says in plain
// words what works and what does not. It loads the configuration and holds it to the
// start's rules (strict modes included), builds the client, opens each enabled source file
// and holds it to the sources' rule of a regular file, creates and removes the state
// file's temporary file with the text the next save would write (synced to stable storage,
// then removed, so a full file system or a quota fails here), posts one heartbeat and one
// empty batch of events: "[]" padded with spaces to about one event's size, so that a body
// limit below every event fails here. It leaves the state file as it is and ships no event.
//
// Both posts are tried whatever the other's outcome. The check fails when events would not
// flow; a server that takes events and refuses heartbeats passes with a warning, since the
// agent ships all the same (a failed heartbeat is logged, and nothing waits on it): so
// `service opnsense_agent restart` never refuses an agent that would ship everything.
//
// What it cannot know: a body limit of the server (or a proxy) above one event but below
// the agent's batches, and files that change after it ran.
//
// One line per finding, in this order, then "check passed" or "check failed":
//   config <path>: ok                  or the start's own "config error: ..." (then nothing
//                                      more is tried: a configuration others may have
//                                      written is not used to reach a server)
//   warning: <path> is readable ...    the start's warning, which fails nothing
//   client error: ...                  the CA file cannot be used (no heartbeat then)
//   filterlog <path>: <n> bytes        or the source's own open-failure message, hint
//                                      included; "filterlog: off" when not enabled;
//                                      "filterlog <path>: missing; the agent waits for
//                                      it ..." fails nothing
//   suricata <path>: <n> bytes         likewise
//   config: enable_filterlog and/or suricata_eve_path must be set
//   state <path>: can be saved         or "state <path>: cannot be saved: <error>"
//   server <url>: heartbeat accepted (200 OK)
//                                      or why not: the name does not resolve, the
//                                      connection is refused, no answer in time, the
//                                      certificate is refused (with its subject and
//                                      issuer), the key or the heartbeat is refused
//                                      (the status), each followed by the client's error
//   server <url>: an empty batch of events accepted (200)
//                                      or "the server refused a post of events (an empty
//                                      batch): /v1/events: server returned 404 Not Found",
//                                      or "events: " and why no answer came, as above
//   server <url>: events would not flow: both the heartbeat and the post of events fail
//                                      or "... the heartbeat is accepted, the post of events
//                                      fails" (the check fails)
//   warning: server <url>: events would flow, but heartbeats fail: ...
//                                      the heartbeat alone refused (the check passes)
//
// The URL is shown redacted, the server's text escaped (log_text.h).
#pragma once

#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/send/client.h"
#include "opnsense/state_disk.h"

namespace agent {

struct CheckResult {
  std::vector<std::string> lines;
  bool ok = true;  // everything works: the agent would start and reach its server
};

// statePath: the -state the agent would be given. clientOptions: tests shorten the time
// limit or stand in for the system's roots.
CheckResult runCheck(const std::string& configPath, const std::string& statePath,
                     const ClientOptions& clientOptions = {});

// The check's trial save: what a save does up to its rename, to <path>.tmp, which is then
// removed; the call that failed with the system's reason ("write <path>.tmp: no space left
// on device"). A directory under either name fails as a save would; a file already under
// the temporary name (a save of a running agent, or one cut short) is left alone.
Error trialStateSave(const std::string& path, StateDisk& disk = systemStateDisk());

}  // namespace agent
