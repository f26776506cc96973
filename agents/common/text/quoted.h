// A text in double quotes for a message, written as Go's %q writes plain ASCII: quotes and
// backslashes escaped, \n \r \t, other control bytes as \xNN. Whatever a configuration or a
// command line holds, the quoted text cannot break a log line.
#pragma once

#include <string>
#include <string_view>

namespace agent {

std::string quoted(std::string_view text);

}  // namespace agent
