/*
 * Reads the decimal number right after the first marker, so "bseq0000000012" gives 12; a number
 * too big for int64_t gives -1, like a missing one.
 */
#include "lines/numbering.h"

#include <charconv>

namespace agent::lines {

int64_t sequenceAfter(std::string_view text, std::string_view marker) {
  size_t at = text.find(marker);
  if (at == std::string_view::npos) return -1;
  const char* first = text.data() + at + marker.size();
  int64_t seq = -1;
  auto [end, ec] = std::from_chars(first, text.data() + text.size(), seq);
  if (ec != std::errc() || end == first) return -1;
  return seq;
}

}  // namespace agent::lines
