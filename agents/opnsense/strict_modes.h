// Strict modes: the ownership and modes the agent demands of the files it trusts.
//
// The agent runs as root. Its configuration says where the API key and the events go and
// which files root reads; the CA file says whom to trust; the state directory says where
// reading resumes. A local user who can change any of them, or replace it through any
// directory or link on its path, could redirect the key and the events, make root read
// any file, or undo the CA pinning. So, like sshd's StrictModes, the agent refuses to
// start unless the whole path is safe: every directory from / to the configuration file,
// to the CA file (ca_cert_path, when set) and to the state file's directory, every
// symbolic link on the way (followed hop by hop, each target walked in turn) and what the
// path ends at, owned by root or the agent's own user, and not writable by group or
// others. A directory passed through may be writable by others when it is sticky (as
// /tmp is): nobody else can then rename or remove what root owns in it. The directory
// holding the configuration or CA file, and the state directory, may not be at all.
//
// Errors name the failing component: "config <path>: writable by group or others (chmod
// go-w <path>)", "ca_cert_path directory <dir>: owned by uid 1001, not by root or the
// agent's user (chown root <dir>)", "ca_cert_path link <link>: owned by uid 1001, ...",
// "state directory <dir>: ...". A relative path is shown as given, from "." (its working
// directory's ancestors by their full names). A path that cannot be looked at is passed
// over here: whoever reads the file reports why it cannot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent {

// statePath: the state file; its directory is walked. Empty: not checked.
Error checkStrictModes(const std::string& configPath, const std::string& caCertPath,
                       const std::string& statePath);

// The same rules for a file the agent reads as a source, under the name of its setting
// ("filterlog_path", "suricata_eve_path"): every directory and link on its path and the file
// itself, or, while it is not there yet, the directory that is to hold it. Whoever could
// write there could put a link or a hard link to a root-only file under the name, and the
// agent would ship that file to the server.
Error checkSourcePath(std::string_view what, const std::string& path);

// checkSourcePath for each source the configuration enables.
Error checkSourcePaths(bool filterLog, const std::string& filterLogPath,
                       const std::string& suricataEvePath);

// "warning: <path> is readable by other users and holds the api key (chmod 600 <path>)"
// when group or others may read the configuration; nothing otherwise. The agent runs on.
std::optional<std::string> readableConfigWarning(const std::string& configPath);

}  // namespace agent
