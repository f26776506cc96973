#include "common/event/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace agent {
namespace {

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string eventJson(const Event& e) {
  std::string out;
  appendEventJson(out, e);
  return out;
}

// Keys that sort in the order of their numbers.
std::string fmtKey(int i) {
  std::string n = std::to_string(i);
  return "key" + std::string(3 - n.size(), '0') + n;
}

#define FFFD "\xEF\xBF\xBD"

TEST(AppendJsonString, EscapesAndReplacements) {
  struct Case {
    std::string_view in;
    std::string_view out;  // without the quotes
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      // Two-character escapes.
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      // Other control characters: \u00 and two lowercase hex digits.
      {"\x00"sv, R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x0b", R"(\u000b)"},
      {"\x1b[0m", R"(\u001b[0m)"},
      {"\x1f", R"(\u001f)"},
      // DEL is not below U+0020: unchanged.
      {"\x7f", "\x7f"},
      // HTML-sensitive characters.
      {"<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
      // Line and paragraph separators.
      {"a\xE2\x80\xA8z\xE2\x80\xA9", R"(a\u2028z\u2029)"},
      // U+2027 and U+202A, their neighbours, are not escaped.
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      // Solidus and valid non-ASCII (2, 3 and 4 bytes, U+FFFD itself, U+10FFFF) unchanged.
      {"a/b", "a/b"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" FFFD, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" FFFD},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      // Invalid UTF-8: one U+FFFD per byte that is not part of a valid sequence.
      {"\xFF", FFFD},
      {"a\xFF"
       "b",
       "a" FFFD "b"},
      {"\xE2\x82", FFFD FFFD},  // truncated at the end
      {"\xE2\x82"
       "A",
       FFFD FFFD "A"},                            // truncated before ASCII
      {"\xC0\x80", FFFD FFFD},                    // overlong NUL
      {"\xE0\x80\xAF", FFFD FFFD FFFD},           // overlong solidus
      {"\xED\xA0\x80", FFFD FFFD FFFD},           // surrogate U+D800
      {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", FFFD FFFD FFFD FFFD FFFD},
      {"\x80\xBF", FFFD FFFD},  // lone continuation bytes
      {"\xFF\xC3\xA9", FFFD "\xC3\xA9"},
      // Escapes and replacement mixed with runs of plain text.
      {"ab\t\"cd\"\xFF<e>", R"(ab\t\"cd\")" FFFD R"(\u003ce\u003e)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.in), "\"" + std::string(c.out) + "\"")
        << testing::PrintToString(std::string(c.in));
  }
}

TEST(AppendJsonString, EveryControlCharacterIsEscaped) {
  const std::string named[0x20] = {"", "",      "",      "",      "", "",      "",
                                   "", R"(\b)", R"(\t)", R"(\n)", "", R"(\f)", R"(\r)"};
  constexpr char kHex[] = "0123456789abcdef";
  for (int b = 0; b < 0x20; ++b) {
    std::string want = named[b];
    if (want.empty()) want = std::string("\\u00") + kHex[b >> 4] + kHex[b & 0xF];
    EXPECT_EQ(jsonString(std::string(1, static_cast<char>(b))), "\"" + want + "\"") << b;
  }
}

// Plain text is skipped in blocks: every escape must be found at every offset of a block
// and of the tail after the last whole block.
TEST(AppendJsonString, EscapesAtEveryOffsetOfLongText) {
  struct Special {
    std::string in;
    std::string out;
  };
  const Special specials[] = {
      {"\x01", R"(\u0001)"},
      {"\n", R"(\n)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"<", R"(\u003c)"},
      {">", R"(\u003e)"},
      {"&", R"(\u0026)"},
      {"\x7f", "\x7f"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", FFFD},
      {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const Special& sp : specials) {
    for (size_t len = 0; len <= 40; len += 8) {
      for (size_t at = 0; at <= len; ++at) {
        std::string in = std::string(at, 'a') + sp.in + std::string(len - at, 'b');
        std::string want = "\"" + std::string(at, 'a') + sp.out + std::string(len - at, 'b') + "\"";
        ASSERT_EQ(jsonString(in), want) << testing::PrintToString(sp.in) << " at " << at;
      }
    }
  }
  // A sequence cut by the end of the text after a long plain run.
  EXPECT_EQ(jsonString(std::string(33, 'a') + "\xE2\x82"),
            "\"" + std::string(33, 'a') + FFFD FFFD "\"");
}

// A text is plain exactly when it is written between its quotes as it is and holds no
// byte above 0x7F, whichever block or tail the byte that is not falls in.
TEST(IsPlainJsonText, AgreesWithTheWriterAtEveryOffset) {
  const std::string specials[] = {"\x01", "\n", "\"",   "\\",       "<",
                                  ">",    "&",  "\x80", "\xC3\xA9", "\xFF"};
  for (size_t len = 0; len <= 40; ++len) {
    const std::string plain(len, 'a');
    ASSERT_TRUE(isPlainJsonText(plain)) << len;
    ASSERT_EQ(jsonString(plain), "\"" + plain + "\"");
    for (const std::string& sp : specials) {
      for (size_t at = 0; at + sp.size() <= len; ++at) {
        std::string in = plain;
        in.replace(at, sp.size(), sp);
        ASSERT_FALSE(isPlainJsonText(in)) << testing::PrintToString(in);
      }
    }
  }
  EXPECT_TRUE(isPlainJsonText("\x7f ~"));  // DEL needs no escape
}

// Members the source marks plain come out as the writer's own checks would write them,
// whatever their lengths (each copy is exact: nothing is written past a member).
TEST(AppendMembersJson, PlainMembersAsCheckedOnes) {
  std::vector<std::string> texts;
  for (size_t len = 0; len <= 40; ++len)
    texts.push_back(std::string(len, static_cast<char>('a' + len % 26)));
  std::vector<std::string> keys;
  for (size_t i = 0; i < texts.size(); ++i)
    keys.push_back(fmtKey(static_cast<int>(i)) + std::string(i, 'k'));
  std::vector<JsonMember> checked, plain;
  for (size_t i = 0; i < texts.size(); ++i) {
    checked.push_back({keys[i], texts[i]});
    plain.push_back({keys[i], texts[i], true});
  }
  // Plain and checked members side by side, the checked ones with escapes.
  std::vector<JsonMember> mixed = plain;
  const std::string escaped = "a\"<b";
  for (size_t i = 0; i < mixed.size(); i += 3) mixed[i] = {keys[i], escaped};
  std::vector<JsonMember> mixedChecked = mixed;
  for (JsonMember& m : mixedChecked) m.plain = false;

  std::string a = "x", b = "x", c, d;
  appendMembersJson(a, checked);
  appendMembersJson(b, plain);
  EXPECT_EQ(b, a);
  appendMembersJson(c, mixed);
  appendMembersJson(d, mixedChecked);
  EXPECT_EQ(c, d);
  EXPECT_NE(c.find(R"("a\"\u003cb")"), std::string::npos);
}

// Escapes make the text up to six times longer than its bytes.
TEST(AppendJsonString, GrowsForEscapeHeavyText) {
  std::string out = "prefix";
  appendJsonString(out, std::string(5000, '\x01') + "end");
  std::string want = "prefix\"";
  for (int i = 0; i < 5000; ++i) want += R"(\u0001)";
  want += "end\"";
  EXPECT_EQ(out, want);

  Event e;
  e.Set("k", std::string(3000, '<'));
  e.Set("l", std::vector<std::string>(100, std::string(50, '&')));
  std::string json = eventJson(e);
  EXPECT_EQ(json.size(), 2 + 4 + 2 + 3000 * 6 + 1 + 4 + 2 + 100 * (2 + 50 * 6) + 99);
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  std::string out = "x";
  appendJsonString(out, "a");
  appendJsonString(out, "b");
  EXPECT_EQ(out, R"(x"a""b")");
}

TEST(AppendEventJson, MembersInByteOrderOfKeys) {
  Event e;
  e.Set("src_ip", "192.0.2.1");
  e.Set("Channel", "c");
  e.Set("@timestamp", "2024-05-01T13:45:10Z");
  e.Set("agent.id", "a");
  e.Set("Computer", "h");
  e.Set("agent", "x");
  EXPECT_EQ(eventJson(e),
            R"({"@timestamp":"2024-05-01T13:45:10Z","Channel":"c","Computer":"h","agent":"x",)"
            R"("agent.id":"a","src_ip":"192.0.2.1"})");
}

TEST(AppendEventJson, ManyMembersStillSorted) {
  Event e;
  for (int i = 99; i >= 0; --i) e.Set(fmtKey(i), int64_t{i});
  std::string json = eventJson(e);
  std::string want = "{";
  for (int i = 0; i < 100; ++i) {
    if (i != 0) want += ',';
    want += "\"" + fmtKey(i) + "\":" + std::to_string(i);
  }
  want += "}";
  EXPECT_EQ(json, want);
}

// Short members are tested and copied in blocks that reach past their ends into the
// next stored bytes: what lies there must not change them, whatever they hold.
TEST(AppendEventJson, ShortMembersBesideEscapes) {
  const std::string texts[] = {"",
                               "a",
                               "<",
                               "ab\"",
                               "x&y",
                               "0123456789abcde",
                               "0123456789abcd>",
                               "0123456789abcdef",
                               "0123456789abcdef\\",
                               "0123456789abcdefghijklmnopqrstu",
                               "0123456789abcdefghijklmnopqrst\x01",
                               "0123456789abcdefghijklmnopqrstuv",
                               "\xC3\xA9",
                               "tab\there",
                               "\xFF"};
  Event e;
  std::map<std::string, std::string> members;
  int k = 0;
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      std::string key = fmtKey(k++) + a.substr(0, 3);
      e.Put(key, b);
      members[key] = b;
    }
  }
  std::string want = "{";
  for (const auto& [key, text] : members) {
    if (want.size() > 1) want += ',';
    want += jsonString(key) + ":" + jsonString(text);
  }
  want += "}";
  EXPECT_EQ(eventJson(e), want);

  // The same members written in order by their source, each text in storage of its own
  // (nothing may be read past its end), come out byte for byte the same.
  std::vector<JsonMember> inOrder;
  for (const auto& [key, text] : members) inOrder.push_back({key, text});
  std::string direct = "x";
  appendMembersJson(direct, inOrder);
  EXPECT_EQ(direct, "x" + want);
}

TEST(AppendEventJson, ValueKinds) {
  Event e;
  e.Set("i0", int64_t{0});
  e.Set("i1", int64_t{-42});
  e.Set("i2", std::numeric_limits<int64_t>::max());
  e.Set("i3", std::numeric_limits<int64_t>::min());
  e.Set("l0", std::vector<std::string>{});
  e.Set("l1", std::vector<std::string>{"T1059", "a\"b", ""});
  e.Put("t0", "");
  e.SetAgent("", "opnsense", "");
  EXPECT_EQ(eventJson(e), R"({"Computer":"","agent.id":"","agent.os":"opnsense","i0":0,"i1":-42,)"
                          R"("i2":9223372036854775807,"i3":-9223372036854775808,"l0":[],)"
                          R"("l1":["T1059","a\"b",""],"t0":""})");
}

TEST(AppendEventJson, EmptyEventAndEscapedKeys) {
  EXPECT_EQ(eventJson(Event{}), "{}");
  Event e;
  e.Set("a<b", "v");
  EXPECT_EQ(eventJson(e), R"({"a\u003cb":"v"})");
}

TEST(AppendEventsJson, ArrayWithoutWhitespace) {
  std::vector<Event> events(3);
  events[0].Set("a", "1");
  events[1].Set("b", int64_t{2});
  events[2].Set("dropped", "x");
  events[2].SetJson() = R"({"c":"as written"})";  // copied as it is
  std::string out;
  appendEventsJson(out, events);
  EXPECT_EQ(out, R"([{"a":"1"},{"b":2},{"c":"as written"}])");
  EXPECT_EQ(events[2].size(), 0u);
  EXPECT_EQ(eventJson(events[2]), R"({"c":"as written"})");
  out.clear();
  appendEventsJson(out, std::span<const Event>{});
  EXPECT_EQ(out, "[]");
}

TEST(AppendHeartbeatJson, IdAndOs) {
  std::string out;
  appendHeartbeatJson(out, "agent-7", "opnsense");
  EXPECT_EQ(out, R"({"agent.id":"agent-7","agent.os":"opnsense"})");
  out.clear();
  appendHeartbeatJson(out, "a\"<", "");
  EXPECT_EQ(out, R"({"agent.id":"a\"\u003c","agent.os":""})");
}

}  // namespace
}  // namespace agent
