// Unicode text helpers that need no locale: white space trimming and lower-casing, by
// the Unicode character database (white space property; simple case mapping).
#pragma once

#include <string>
#include <string_view>

namespace agent {

// `text` without Unicode white space at either end: space, tab, newline, carriage return,
// vertical tab, form feed, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
std::string_view trimUnicodeSpace(std::string_view text);

// Every letter turned to lower case by Unicode's simple (one to one) mapping, across all
// scripts that have case: Latin, Greek, Cyrillic, Armenian, Georgian, Cherokee,
// Glagolitic, Deseret and the rest, as of Unicode 14. A character may change its length
// in bytes (U+212A KELVIN SIGN becomes k). Bytes that are not valid UTF-8 are kept.
std::string lowerUnicode(std::string_view text);

}  // namespace agent
