// UTF-8 validity, byte by byte: what the JSON reader and writer both need to replace each
// byte that is not part of a valid sequence by U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace agent {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at p (p < end, *p >= 0x80), or 0 when the
// byte starts none: overlong forms, surrogates and code points above U+10FFFF are invalid.
inline size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

}  // namespace agent
