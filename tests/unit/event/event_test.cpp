/*
 * Checks how an Event stores and returns its members, through the public calls alone. Most tests
 * build an Event with Set, Put, SetAgent or NewEvent, then read it back by key or, through keys(),
 * by position, which exposes insertion order. Between them they pin down how empty values are
 * treated: Set ignores empty text, while Put, SetAgent and NewEvent store it. The rest covers
 * replacement, growth, copying and moving.
 */
#include "common/event/event.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"

namespace agent {
namespace {

// Lists the keys by index, so a comparison with its result checks order as well as presence.
std::vector<std::string> keys(const Event& e) {
  std::vector<std::string> k;
  for (size_t i = 0; i < e.size(); ++i) k.emplace_back(e.keyAt(i));
  return k;
}

TEST(NewEvent, HoldsTimestampChannelAndProvider) {
  UtcTime before = nowUtc();
  Event e = NewEvent("OPNsenseFilter", "filterlog");
  UtcTime after = nowUtc();
  EXPECT_EQ(keys(e), (std::vector<std::string>{"@timestamp", "Channel", "Provider"}));
  EXPECT_EQ(e.get("Channel").text, "OPNsenseFilter");
  EXPECT_EQ(e.get("Provider").text, "filterlog");
  auto t = parseTimestamp(e.get("@timestamp").text, TimeForm::Rfc3339);
  ASSERT_TRUE(t.has_value()) << e.get("@timestamp").text;
  EXPECT_EQ(e.get("@timestamp").text.back(), 'Z');
  // Pairs compare seconds first and nanoseconds only on a tie, so the parsed time must lie between
  // the two clock readings. Text cut to whole seconds would normally fall before the first reading
  // and fail here.
  EXPECT_GE(std::pair(t->seconds, t->nanos), std::pair(before.seconds, before.nanos));
  EXPECT_LE(std::pair(t->seconds, t->nanos), std::pair(after.seconds, after.nanos));
}

TEST(NewEvent, StoresEmptyNamesDirectly) {
  Event e = NewEvent("", "");
  EXPECT_EQ(e.size(), 3u);
  EXPECT_TRUE(e.has("Channel"));
  EXPECT_TRUE(e.has("Provider"));
}

TEST(EventSet, EmptyTextStoresNothingAndKeepsEarlierValue) {
  Event e;
  e.Set("a", "");
  EXPECT_FALSE(e.has("a"));
  e.Set("b", "first");
  // A default string_view has a null data pointer as well as zero length; it too must leave
  // "first" in place.
  e.Set("b", std::string_view());
  EXPECT_EQ(e.get("b").text, "first");
  EXPECT_EQ(e.size(), 1u);
}

TEST(EventSet, ReplacesInPlace) {
  Event e;
  e.Set("a", "1");
  e.Set("b", "2");
  e.Set("a", "one");
  // Replacing "a" keeps it ahead of "b" rather than moving it to the end.
  EXPECT_EQ(keys(e), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.get("a").text, "one");
  // A replacement may change the kind.
  e.Set("a", int64_t{7});
  EXPECT_EQ(e.get("a").kind, Event::Kind::Integer);
  EXPECT_EQ(e.get("a").integer, 7);
  e.Set("a", std::vector<std::string>{"x"});
  EXPECT_EQ(e.get("a").kind, Event::Kind::List);
  e.Set("a", "text again");
  EXPECT_EQ(e.get("a").kind, Event::Kind::Text);
  EXPECT_EQ(e.get("a").text, "text again");
  EXPECT_EQ(e.get("b").text, "2");
  EXPECT_EQ(e.size(), 2u);
}

TEST(EventSet, ZeroAndEmptyListAreStored) {
  Event e;
  e.Set("zero", int64_t{0});
  // Only empty text is skipped by Set: an empty list is a value and keeps its kind.
  e.Set("none", std::vector<std::string>{});
  ASSERT_TRUE(e.has("zero"));
  EXPECT_EQ(e.get("zero").kind, Event::Kind::Integer);
  EXPECT_EQ(e.get("zero").integer, 0);
  ASSERT_TRUE(e.has("none"));
  EXPECT_EQ(e.get("none").kind, Event::Kind::List);
  EXPECT_TRUE(e.get("none").list.empty());
}

TEST(EventPut, StoresEmptyText) {
  Event e;
  e.Set("a", "x");
  e.Put("a", "");
  ASSERT_TRUE(e.has("a"));
  EXPECT_EQ(e.get("a").text, "");
}

TEST(EventSetAgent, StoresAllThreeInOrderEvenWhenEmpty) {
  Event e;
  e.SetAgent("agent-7", "opnsense", "");
  EXPECT_EQ(keys(e), (std::vector<std::string>{"agent.id", "agent.os", "Computer"}));
  EXPECT_EQ(e.get("agent.id").text, "agent-7");
  EXPECT_EQ(e.get("agent.os").text, "opnsense");
  EXPECT_TRUE(e.has("Computer"));
  EXPECT_EQ(e.get("Computer").text, "");
}

TEST(Event, AbsentKeyReadsAsEmptyText) {
  Event e;
  EXPECT_FALSE(e.has("missing"));
  // An absent key looks just like stored empty text, so has() is what tells them apart.
  EXPECT_EQ(e.get("missing").kind, Event::Kind::Text);
  EXPECT_EQ(e.get("missing").text, "");
}

// Past the reserved room, storage grows without disturbing what was stored.
TEST(Event, ManyAndLongMembersSurviveGrowth) {
  Event e;
  const std::string longText(5000, 'x');
  for (int i = 0; i < 100; ++i) {
    std::string key = "k" + std::to_string(i);
    // The remainder picks the kind, and the reading loop below must use the same rule: k0 is an
    // integer, k1 a list, k2 a long text.
    if (i % 3 == 0) {
      e.Set(key, int64_t{i});
    } else if (i % 3 == 1) {
      e.Set(key, std::vector<std::string>{key, longText});
    } else {
      e.Set(key, key + longText);
    }
  }
  ASSERT_EQ(e.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    std::string key = "k" + std::to_string(i);
    Event::Value v = e.get(key);
    if (i % 3 == 0) {
      EXPECT_EQ(v.integer, i);
    } else if (i % 3 == 1) {
      ASSERT_EQ(v.list.size(), 2u);
      EXPECT_EQ(v.list[0], key);
      EXPECT_EQ(v.list[1], longText);
    } else {
      EXPECT_EQ(v.text, key + longText);
    }
  }
}

TEST(Event, MovedAndCopiedEventsKeepTheirMembers) {
  Event e = NewEvent("c", "p");
  e.Set("list", std::vector<std::string>{"a", "b"});
  e.Set("text", "value");
  // The copy must come before the move, which gives up the contents of e.
  Event copy = e;
  Event moved = std::move(e);
  for (const Event* x : {&copy, &moved}) {
    // Three members from NewEvent plus "list" and "text".
    EXPECT_EQ(x->size(), 5u);
    EXPECT_EQ(x->get("text").text, "value");
    ASSERT_EQ(x->get("list").list.size(), 2u);
    EXPECT_EQ(x->get("list").list[1], "b");
  }
}

}  // namespace
}  // namespace agent
