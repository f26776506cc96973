// A text in double quotes for a message: quotes and backslashes escaped, \n \r \t, other
// control bytes and DEL as \xNN, every other byte (those of 0x80 and above included) as it
// is. Whatever a configuration or a command line holds, the quoted text cannot break a log
// line.
#pragma once

#include <string>
#include <string_view>

namespace agent {

std::string quoted(std::string_view text);

}  // namespace agent
