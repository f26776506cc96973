// -check: tries everything the agent needs before it ships a single event, and says in
// plain words what works and what does not. It loads the configuration and holds it to the
// start's rules (strict modes included), builds the client, opens each enabled source file
// and posts one heartbeat. It writes no state and ships no event.
//
// One line per finding, in this order, then "check passed" or "check failed":
//   config <path>: ok                  or the start's own "config error: ..." (then nothing
//                                      more is tried: a configuration others may have
//                                      written is not used to reach a server)
//   warning: <path> is readable ...    the start's warning, which fails nothing
//   client error: ...                  the CA file cannot be used (no heartbeat then)
//   filterlog <path>: <n> bytes        or the source's own open-failure message, hint
//                                      included; "filterlog: off" when not enabled
//   suricata <path>: <n> bytes         likewise
//   config: enable_filterlog and/or suricata_eve_path must be set
//   server <url>: heartbeat accepted (200 OK)
//                                      or why not: the name does not resolve, the
//                                      connection is refused, no answer in time, the
//                                      certificate is refused (with its subject and
//                                      issuer), the key or the heartbeat is refused
//                                      (the status), each followed by the client's error
#pragma once

#include <string>
#include <vector>

#include "common/client.h"

namespace agent {

struct CheckResult {
  std::vector<std::string> lines;
  bool ok = true;  // everything works: the agent would start and reach its server
};

// clientOptions: tests shorten the time limit or stand in for the system's roots.
CheckResult runCheck(const std::string& configPath, const ClientOptions& clientOptions = {});

}  // namespace agent
