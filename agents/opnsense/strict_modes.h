// Strict modes: the ownership and modes the agent demands of the files it trusts.
//
// The agent runs as root. Its configuration says where the API key and the events go and
// which files root reads; the CA file says whom to trust. A local user who can change
// either, or replace it through its directory, could redirect the key and the events or
// make root read any file. So, like sshd's StrictModes, the agent refuses to start when
// any of these is writable by group or others, or owned by anyone but root or the agent's
// own user: the configuration file, its directory, the CA file (ca_cert_path, when set)
// and its directory. For a path that is a symbolic link, the directory it points into is
// held to the same rules.
//
// Errors read "config <path>: writable by group or others (chmod go-w <path>)" or
// "ca_cert_path directory <dir>: owned by uid 1001, not by root or the agent's user
// (chown root <dir>)". A path that cannot be looked at is passed over here: whoever reads
// the file reports why it cannot.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace agent {

Error checkStrictModes(const std::string& configPath, const std::string& caCertPath);

// "warning: <path> is readable by other users and holds the api key (chmod 600 <path>)"
// when group or others may read the configuration; nothing otherwise. The agent runs on.
std::optional<std::string> readableConfigWarning(const std::string& configPath);

}  // namespace agent
