#include "common/text/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <fmt/format.h>

namespace agent {
namespace {

// A record with one field of every kind, a nested object, and keys that hold an
// underscore and the letters s and k (which two non-ASCII letters fold onto).
struct Record {
  std::string name{};
  std::string agentID{};
  int64_t count = 0;
  bool skip = false;
  std::optional<bool> opt{};
  std::vector<std::string> list{};
  std::string inner{};
  int64_t n = 0;

  std::string summary() const {
    std::string s = fmt::format("name={} agent_id={} count={} skip={} opt={} list=[", name, agentID,
                                count, skip, opt ? (*opt ? "true" : "false") : "-");
    for (size_t i = 0; i < list.size(); ++i) s += (i ? "," : "") + list[i];
    return s + fmt::format("] inner={} n={}", inner, n);
  }
};

class Reading {
 public:
  Reading() {
    nested_.text("inner", &rec.inner).integer("n", &rec.n);
    spec_.text("name", &rec.name)
        .text("agent_id", &rec.agentID)
        .integer("count", &rec.count)
        .boolean("skip", &rec.skip)
        .optionalBoolean("opt", &rec.opt)
        .textList("list", &rec.list)
        .object("nested", &nested_);
  }
  Error read(JsonReader& reader, std::string_view text) { return reader.read(text, spec_); }

  Record rec;

 private:
  JsonObjectSpec spec_;
  JsonObjectSpec nested_;
};

struct Case {
  std::string json;
  Record record;      // after reading into an empty record
  std::string error;  // expected error text; ends in "*" for a prefix; empty for none
};

TEST(JsonReader, Rules) {
  const std::vector<Case> cases = {
      // Shape of the text.
      {"{}", Record{}, ""},
      {"null", Record{}, ""},
      {" \t\r\n{\"name\":\"a\"}\n ", Record{.name = "a"}, ""},
      {"", Record{}, "json: unexpected end of JSON input"},
      {"   ", Record{}, "json: unexpected end of JSON input"},
      {"{\"name\":\"a\"", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\",}", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\"} {\"name\":\"b\"}", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\"} x", Record{}, "json: malformed JSON: *"},
      {"null null", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\"} // note", Record{}, "json: malformed JSON: *"},
      {"\xEF\xBB\xBF{}", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\tb\"}", Record{}, "json: malformed JSON: *"},
      {"{\"name\":\"a\"}\xFF", Record{}, "json: malformed JSON: *"},
      {"[{\"name\":\"a\"}]", Record{}, "json: cannot read array into an object"},
      {"\"name\"", Record{}, "json: cannot read string into an object"},
      {"5", Record{}, "json: cannot read number into an object"},
      {"true", Record{}, "json: cannot read boolean into an object"},

      // Names: letter case folds (ASCII, U+017F, U+212A), underscores and hyphens do not.
      {R"({"NAME":"a","Agent_ID":"b"})", Record{.name = "a", .agentID = "b"}, ""},
      {R"({"agentid":"x","agent-id":"y","agent_id ":"z"})", Record{}, ""},
      {"{\"\xC5\xBFKIP\":true}", Record{.skip = true}, ""},
      {"{\"s\xE2\x84\xAAip\":true}", Record{.skip = true}, ""},
      {R"({"\u017fkip":true})", Record{.skip = true}, ""},
      {"{\"n\xC5\xBFme\":\"x\"}", Record{}, ""},  // long s stands for s only
      {R"({"count":1,"count":2,"COUNT":3})", Record{.count = 3}, ""},
      {R"({"other":{"name":"x"},"Config":1,"x":1e400,"y":123456789012345678901234567890})",
       Record{}, ""},

      // Values of each kind.
      {R"({"name":"a\"b\\c\u0041\/"})", Record{.name = "a\"b\\cA/"}, ""},
      {R"({"count":-9223372036854775808,"skip":false,"opt":false})",
       Record{.count = INT64_MIN, .opt = false}, ""},
      {R"({"count":9223372036854775807,"opt":true})",
       Record{.count = 9223372036854775807, .opt = true}, ""},
      {R"({"count":-0})", Record{}, ""},
      {R"({"list":["a",null,""]})", Record{.list = {"a", "", ""}}, ""},
      {R"({"list":[]})", Record{}, ""},
      {R"({"nested":{"inner":"x","N":3,"more":[1,{}]}})", Record{.inner = "x", .n = 3}, ""},
      {R"({"nested":{"n":1},"nested":{"inner":"y"}})", Record{.inner = "y", .n = 1}, ""},

      // Wrong types: the member is skipped, the rest stored, the first error reported.
      {R"({"count":"5","name":"a"})", Record{.name = "a"},
       "json: cannot read string into integer member count"},
      {R"({"count":5.0})", Record{},
       "json: cannot read number with fraction or exponent into integer member count"},
      {R"({"count":5e0})", Record{},
       "json: cannot read number with fraction or exponent into integer member count"},
      {R"({"count":1e400})", Record{},
       "json: cannot read number with fraction or exponent into integer member count"},
      {R"({"count":9223372036854775808})", Record{},
       "json: number out of range for integer member count"},
      {R"({"count":-9223372036854775809,"name":"a"})", Record{.name = "a"},
       "json: number out of range for integer member count"},
      {R"({"count":123456789012345678901234})", Record{},
       "json: number out of range for integer member count"},
      {R"({"count":true})", Record{}, "json: cannot read boolean into integer member count"},
      {R"({"skip":"true"})", Record{}, "json: cannot read string into boolean member skip"},
      {R"({"skip":1})", Record{}, "json: cannot read number into boolean member skip"},
      {R"({"opt":"false"})", Record{}, "json: cannot read string into boolean member opt"},
      {R"({"name":5})", Record{}, "json: cannot read number into text member name"},
      {R"({"name":["a"]})", Record{}, "json: cannot read array into text member name"},
      {R"({"list":"a"})", Record{}, "json: cannot read string into text list member list"},
      {R"({"list":["a",1,"b"]})", Record{.list = {"a", "", "b"}},
       "json: cannot read number into element of text list member list"},
      {R"({"nested":5})", Record{}, "json: cannot read number into object member nested"},
      {R"({"nested":{"n":"x","inner":"y"}})", Record{.inner = "y"},
       "json: cannot read string into integer member nested.n"},
      {R"({"count":"x","skip":"y","name":"a"})", Record{.name = "a"},
       "json: cannot read string into integer member count"},

      // Invalid UTF-8 and lone surrogates become U+FFFD, one per byte.
      {"{\"name\":\"a\xFF"
       "b\"}",
       Record{.name = "a\xEF\xBF\xBD"
                      "b"},
       ""},
      {"{\"name\":\"\xE2\x82x\"}", Record{.name = "\xEF\xBF\xBD\xEF\xBF\xBDx"}, ""},
      {"{\"name\":\"\xED\xA0\x80\"}", Record{.name = "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"{\"name\":\"\xC3\xA9\xC0\"}", Record{.name = "\xC3\xA9\xEF\xBF\xBD"}, ""},
      {R"({"name":"\ud800x"})", Record{.name = "\xEF\xBF\xBDx"}, ""},
      {R"({"name":"\udc00\ud800\u0041"})",
       Record{.name = "\xEF\xBF\xBD\xEF\xBF\xBD"
                      "A"},
       ""},
      {R"({"name":"\ud83d\ude00"})", Record{.name = "\xF0\x9F\x98\x80"}, ""},
      {"{\"name\":\"\xFF\",\"count\":1e999}", Record{.name = "\xEF\xBF\xBD"},
       "json: cannot read number with fraction or exponent into integer member count"},
      {"{\"name\":\"\\x\xFF\"}", Record{}, "json: malformed JSON: *"},
  };

  JsonReader reader;  // one reader for every case, as a source uses it line after line
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Reading r;
    Error err = r.read(reader, c.json);
    EXPECT_EQ(r.rec.summary(), c.record.summary());
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else if (c.error.ends_with('*')) {
      EXPECT_TRUE(err.message().starts_with(c.error.substr(0, c.error.size() - 1)))
          << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

TEST(JsonReader, NullLeavesFieldsButEmptiesListsAndOptionals) {
  JsonReader reader;
  Reading r;
  ASSERT_FALSE(r.read(reader, R"({"name":"a","count":7,"skip":true,"opt":false,"list":["x"],
                                  "nested":{"inner":"i","n":2}})"));
  ASSERT_FALSE(r.read(reader, R"({"name":null,"count":null,"skip":null,"opt":null,"list":null,
                                  "nested":null})"));
  EXPECT_EQ(r.rec.summary(),
            (Record{.name = "a", .count = 7, .skip = true, .inner = "i", .n = 2}.summary()));
}

TEST(JsonReader, ErrorsNeverQuoteValues) {
  JsonReader reader;
  for (const char* json :
       {R"({"count":"hunter2"})", R"({"skip":"hunter2"})", R"({"list":["hunter2",{"hunter2":1}]})",
        R"("hunter2")", R"({"name":"hunter2"} hunter2)"}) {
    Reading r;
    Error err = r.read(reader, json);
    ASSERT_TRUE(err) << json;
    EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
  }
}

TEST(JsonReader, LargeTextThenSmallOnes) {
  JsonReader reader;
  Reading r;
  std::string big = R"({"name":"big","pad":")" + std::string(3 << 20, 'x') + "\"}";
  ASSERT_FALSE(r.read(reader, big));
  EXPECT_EQ(r.rec.name, "big");
  Reading small;
  ASSERT_FALSE(small.read(reader, R"({"name":"small"})"));
  EXPECT_EQ(small.rec.name, "small");
}

TEST(JsonNameMatches, FoldsLetterCaseOnly) {
  struct {
    const char* name;
    const char* key;
    bool match;
  } cases[] = {
      {"batch_size", "batch_size", true},
      {"BATCH_SIZE", "batch_size", true},
      {"Batch_Size", "batch_size", true},
      {"batchsize", "batch_size", false},
      {"batch-size", "batch_size", false},
      {"batch_size_", "batch_size", false},
      {"batch_siz", "batch_size", false},
      {"\xC5\xBF"
       "erver",
       "server", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"\xE2\x84\xAA"
       "ey",
       "sey", false},
      {"\xC5\xBF", "k", false},
      {"\xC3\xA9", "e", false},
      {"\xC4\xB0"
       "d",
       "id", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNameMatches(c.name, c.key), c.match) << c.name << " vs " << c.key;
  }
}

}  // namespace
}  // namespace agent
