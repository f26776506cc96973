// The system's reasons for failed calls, worded as the agent's messages word them.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace agent {

// The system's text for the errno value `err`, its first letter in lower case unless the
// first word is an abbreviation: "no such file or directory", "RPC struct is bad".
std::string errnoText(int err);

// "<operation> <path>: <reason>", as in "open /var/log/x.log: no such file or directory".
Error osError(std::string_view operation, std::string_view path, int err);

}  // namespace agent
