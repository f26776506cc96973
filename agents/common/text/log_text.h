// Log text: what may go into a log line, the -check output or the status from places the
// agent does not control. A log line is read by people and by log tools; text that ends
// it early (CR, LF), moves a terminal's cursor or colours (ESC sequences), rings its bell
// or fills the screen would let a server, or whoever wrote a URL, forge or hide lines.
//
// redactUrl: a URL as it may be shown. The whole user part (a token may stand there alone,
// https://TOKEN@host) becomes "xxxxx", and so do the query and the fragment:
//   https://user:secret@host:8443/in?token=t#f  ->  https://xxxxx@host:8443/in?xxxxx#xxxxx
//
// outsideText: text from a server (a reason phrase, a certificate's subject) as it may be
// shown. Printable ASCII stays as it is; every other byte (controls, DEL, bytes of 0x80 and
// above, whose meaning depends on the reader) and the backslash become \xNN, so the text
// reads back unambiguously. Beyond maxBytes of the original the rest is cut and
// "... (<n> bytes)" says how long it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

std::string redactUrl(std::string_view url);

inline constexpr size_t kOutsideTextBytes = 200;
std::string outsideText(std::string_view text, size_t maxBytes = kOutsideTextBytes);

// The offset of the first control character (below 0x20, or DEL) in text, if any.
std::optional<size_t> firstControlCharacter(std::string_view text);

}  // namespace agent
