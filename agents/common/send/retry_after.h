// Retry-After: how long a server that answered 429 or 503 asks to be left alone, from the
// header's value: delay-seconds ("120") or an HTTP date in any of the three forms a recipient
// must take ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6
// 08:49:37 1994"), counted from `now` (a date past gives zero). Anything else gives nullopt,
// and the sender's own back-off applies. How much of the wait is honoured is the schedule's.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace agent {

std::optional<std::chrono::seconds> parseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace agent
