#include "common/text/unicode_text.h"

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(TrimUnicodeSpace, BothEnds) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  {} \r\n", "{}"},
      {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},                  // U+0085, U+00A0
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE2\x80\xAF", "x"},  // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x81\x9F\xE3\x80\x80", "x"},  // U+2028/9, U+205F, U+3000
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},  // U+200B, U+FEFF stay
      {"a b", "a b"},
      {"\xC2x\xC2", "\xC2x\xC2"},  // broken sequences are not space
      {"x\xE2\xC2\x85", "x\xE2"},  // U+0085 after a stray lead byte
      {"\xA0x", "\xA0x"},          // a lone continuation byte
      {"\xE2\x80"
       "9\xE2\x80",
       "\xE2\x80"
       "9\xE2\x80"},  // U+2000's first two bytes, then ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(trimUnicodeSpace(c.in), c.out) << c.in;
}

TEST(LowerUnicode, SimpleCaseMapping) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"Initial-ACCESS 42_@[`{", "initial-access 42_@[`{"},
      {"\xC3\x80\xC3\x9E\xC3\x97\xC3\x9F", "\xC3\xA0\xC3\xBE\xC3\x97\xC3\x9F"},  // ÀÞ×ß
      {"\xC4\x80\xC4\xB0\xC4\xB9\xC5\xB8\xC5\xBD\xC5\xBF",
       "\xC4\x81i\xC4\xBA\xC3\xBF\xC5\xBE\xC5\xBF"},
      {"\xC6\x81\xC7\x84\xC7\x85", "\xC9\x93\xC7\x86\xC7\x86"},                  // Ɓ Ǆ ǅ
      {"\xCE\x86\xCE\xA3\xCE\xA9\xCF\x82", "\xCE\xAC\xCF\x83\xCF\x89\xCF\x82"},  // ΆΣΩς
      {"\xD0\x81\xD0\x90\xD0\xAF\xD1\xA0\xD3\x80", "\xD1\x91\xD0\xB0\xD1\x8F\xD1\xA1\xD3\x8F"},
      {"\xD4\xB1", "\xD5\xA1"},                                           // Armenian
      {"\xE1\xB8\x80\xE1\xBA\x9E", "\xE1\xB8\x81\xC3\x9F"},               // Ḁ ẞ
      {"\xE2\x84\xAA\xE2\x84\xA6\xEF\xBC\xA1", "k\xCF\x89\xEF\xBD\x81"},  // K Ω Ａ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                           // Deseret
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},   // no case
      {"A\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // invalid kept
  };
  for (const auto& c : cases) EXPECT_EQ(lowerUnicode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace agent
