#include "common/text/log_text.h"

#include <string>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(RedactUrl, HidesTheUserPartQueryAndFragmentOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"https://events.example.net:8443/ingest", "https://events.example.net:8443/ingest"},
      {"https://TOKEN@host", "https://xxxxx@host"},
      {"https://user:secret@host:8443/in", "https://xxxxx@host:8443/in"},
      // The last @ of the authority ends the user part: one in a password is hidden too.
      {"https://u:p@ss@host/", "https://xxxxx@host/"},
      {"https://host/in?token=t", "https://host/in?xxxxx"},
      {"https://host/in#TOKEN", "https://host/in#xxxxx"},
      {"https://host#TOKEN", "https://host#xxxxx"},
      {"https://u@host/in?token=t#f", "https://xxxxx@host/in?xxxxx#xxxxx"},
      // An @ past the authority is part of the path, not a user.
      {"https://host/a@b", "https://host/a@b"},
      {"host:8443/in?k=v", "host:8443/in?xxxxx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactUrl(c.url), c.shown);
  }
}

TEST(OutsideText, EscapesWhatIsNotPrintableAsciiAndCapsTheLength) {
  struct Case {
    std::string text;
    size_t maxBytes;
    std::string shown;
  };
  const Case cases[] = {
      {"404 Not Found", 200, "404 Not Found"},
      {"500 \x1b[31mred\x1b[0m\a", 200, "500 \\x1b[31mred\\x1b[0m\\x07"},
      {"500 a\rforged line\n", 200, "500 a\\x0dforged line\\x0a"},
      {"tab\there\x7f", 200, "tab\\x09here\\x7f"},
      // Bytes above ASCII mean what the reader's encoding says (0x9b is a terminal's CSI).
      {"\x9b"
       "2J caf\xc3\xa9",
       200, "\\x9b2J caf\\xc3\\xa9"},
      // A backslash is escaped too, so an escape in the output is always the agent's.
      {"a\\x07", 200, "a\\x5cx07"},
      {std::string(300, 'a'), 5, "aaaaa... (300 bytes)"},
      {"\n\n\n", 2, "\\x0a\\x0a... (3 bytes)"},
      {"exact", 5, "exact"},
      {"", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outsideText(c.text, c.maxBytes), c.shown);
  }
}

TEST(FirstControlCharacter, FindsControlsAndDelOnly) {
  EXPECT_EQ(firstControlCharacter("fw-01 caf\xc3\xa9 ~"), std::nullopt);
  EXPECT_EQ(firstControlCharacter("ab\r\n"), 2u);
  EXPECT_EQ(firstControlCharacter("a\tb"), 1u);
  EXPECT_EQ(firstControlCharacter(std::string("a\0b", 3)), 1u);
  EXPECT_EQ(firstControlCharacter("x\x7f"), 1u);
}

}  // namespace
}  // namespace agent
