// What belongs to a log's series, and in what order, as tables of names: what a firewall
// keeps beside its logs, and what its rotations and day files are called.
#include "common/follow/related_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// A row gives a name, the keys of its log and the place seriesPlace must find. Neighbouring rows
// differ by one detail: "filter_20261216.log" is a day, ".3" after it makes a rotation, ".3.gz" a
// compressed one, and ".3~" falls outside. The day needs eight digits, so seven or nine fail.
// "eve.json.gz" is outside because it has no rotation number, while a day file such as
// "filter_20261215.log.gz" may be compressed without one.
TEST(RelatedFiles, WhatBelongsToTheSeries) {
  using P = SeriesPlace;
  const std::vector<std::string> eve = {"eve.json"};
  // The keys nameKeys gives for a latest.log in a directory named filter; the day files carry the
  // second stem, not "latest".
  const std::vector<std::string> days = {"latest.log", "filter.log"};
  const std::vector<std::string> oldStems = {"latest", "filter"};  // an older state file
  const std::vector<std::string> bare = {"log"};
  const std::vector<std::string> latency = {"latency-0.log"};
  // Stem and extension may come from different keys: "filter" gives the one and "latest.log" the
  // other, which together make "filter_20261216.log" a day. With the two stems alone the same name
  // is outside.
  const std::vector<std::string> upgraded = {"latest", "filter", "latest.log"};
  // Here "log" is a whole name, not an extension, so it must not lend ".log" to the stem "filter".
  const std::vector<std::string> bareAndStem = {"log", "filter"};
  struct Case {
    const char* name;
    // A reference, so the vectors above must outlive the table. A braced list written straight
    // into a row would be gone once the table is built.
    const std::vector<std::string>& keys;
    SeriesPlace place;
  };
  const std::vector<Case> cases = {
      {"eve.json", eve, P::Name},
      {"eve.json.0", eve, P::Rotation},
      {"eve.json.12", eve, P::Rotation},
      {"eve.json.1.gz", eve, P::Compressed},
      {"eve.json.1.bz2", eve, P::Compressed},
      {"eve.json.1.xz", eve, P::Compressed},
      {"eve.json.1.zst", eve, P::Compressed},
      {"eve.json.1.Z", eve, P::Compressed},
      {"eve_20261216.json", eve, P::Day},
      {"eve.json~", eve, P::Outside},
      {"eve.json.bak", eve, P::Outside},
      {"eve.json.swp", eve, P::Outside},
      {".eve.json.swp", eve, P::Outside},
      {"eve.json.tmp", eve, P::Outside},
      {"eve.json.", eve, P::Outside},
      {"eve.json.1x", eve, P::Outside},
      {"eve.json.gz", eve, P::Outside},
      {"eve-tls.json", eve, P::Outside},
      {"eve.jsonl", eve, P::Outside},
      {"eve", eve, P::Outside},
      {"latency-0-events.jsonl", latency, P::Outside},
      {"latency-0.log.1", latency, P::Rotation},
      {"filter_20261216.log", days, P::Day},
      {"filter_20261216.0001.log", days, P::Day},
      {"latest.log.1.Z", days, P::Compressed},
      {"filter_20261216.log.3", days, P::Rotation},
      {"filter_20261216.log.3.gz", days, P::Compressed},
      {"filter_20261216.log.3~", days, P::Outside},
      {"filter_20261216.json.3", days, P::Outside},
      {"filter_20261215.log.gz", days, P::Compressed},
      {"filter_20261215.log.tgz", days, P::Outside},
      {"filter_20261215.log~", days, P::Outside},
      {"filter_20261215.log.bak", days, P::Outside},
      {"filter_20261215.json", days, P::Outside},
      {"filter_20261215", days, P::Outside},
      {"filter-20261215.log", days, P::Outside},
      {"filter_2026121.log", days, P::Outside},
      {"filter_20261315.log", days, P::Outside},  // no thirteenth month
      {"filter_202612150.log", days, P::Outside},
      {"filterlog_20261215.log", days, P::Outside},
      {"system_20261215.log", days, P::Outside},      // another log of the same layout
      {"filter_20261216.log", oldStems, P::Outside},  // no key gives its extension
      {"filter_20261216.log", upgraded, P::Day},
      {"filter_20261216.log", bareAndStem, P::Outside},
      {"log.1", bare, P::Rotation},
      {"log_20261216", bare, P::Day},
      {"log_20261216.txt", bare, P::Outside},
      {"logs-unrelated", bare, P::Outside},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(seriesPlace(c.name, c.keys), c.place) << c.name;
  }
}

// seriesKey drops the day, and the part number if there is one, but keeps the extension:
// "filter_20261216.0001.log" gives "filter.log". An underscore in the stem itself stays, as in
// "my_log_20261216.log". A name without a day is its own key.
TEST(RelatedFiles, TheKeyOfAName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"eve.json", "eve.json"},
      {"latest.log", "latest.log"},
      {"filter_20261216.log", "filter.log"},
      {"filter_20261216.0001.log", "filter.log"},
      {"my_log_20261216.log", "my_log.log"},
      {"filter_20261216", "filter"},
      {"log", "log"},
  };
  for (const auto& [name, key] : cases) {
    EXPECT_EQ(seriesKey(name), key) << name;
    // The two functions must agree: a name has to lie within the series of the key derived from
    // it, or a log would not recognise its own file.
    EXPECT_NE(seriesPlace(name, {key}), SeriesPlace::Outside) << name;
  }
}

// OPNsense's link /var/log/filter/latest.log names no day file while it is missing: the day
// files of its directory are its series all the same.
TEST(RelatedFiles, TheKeysOfAConfiguredName) {
  // A last part of "latest", with or without one extension, adds the directory's name with that
  // same extension. "latest.log.0" and "notlatest.log" do not count as such a link, and
  // "latest.log" or "/latest.log" has no named directory to take a stem from. A path to a day file
  // gives the key without its day.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/var/log/filter/latest.log", {"latest.log", "filter.log"}},
      {"/var/log/suricata/latest.json", {"latest.json", "suricata.json"}},
      {"/var/log/filter/latest", {"latest", "filter"}},
      {"/var/log/suricata/eve.json", {"eve.json"}},
      {"/var/log/filter/filter_20261216.log", {"filter.log"}},
      {"/var/log/filter/latest.log.0", {"latest.log.0"}},
      {"/var/log/filter/notlatest.log", {"notlatest.log"}},
      {"latest.log", {"latest.log"}},
      {"/latest.log", {"latest.log"}},
  };
  for (const auto& [path, keys] : cases) EXPECT_EQ(nameKeys(path), keys) << path;
  // Both steps joined: the path yields "filter.log" as its second key, and that key alone makes
  // the day's part a member, since "latest.log" shares no stem with it.
  EXPECT_EQ(seriesPlace("filter_20261216.0001.log", nameKeys("/var/log/filter/latest.log")),
            SeriesPlace::Day);
}

TEST(RelatedFiles, CompressedFirstBytes) {
  // Heads holding NUL bytes are built with an explicit length, as a plain literal would end at the
  // first NUL. The literal after "\xfd" is split because a hex escape takes in every hex digit
  // that follows, and "7" is one. "BZh" needs a digit behind it to count, so "BZhx" is plain.
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string("\x1f\x8b\x08\x00", 4), true},  // gzip
      {"BZh91AY&SY", true},                        // bzip2
      {std::string("\xfd"
                   "7zXZ\0\0",
                   7),
       true},                                          // xz
      {std::string("\x28\xb5\x2f\xfd\x00", 5), true},  // zstd
      {std::string("\x1f\x9d\x90", 3), true},          // compress
      {std::string("\xfd"
                   "7zXZ",
                   5),
       false},  // too short to tell
      {"BZh", false},
      {"BZhx", false},
      {"\x1f", false},
      {"", false},
      {"<134>1 2026-12-16T00:00:00+00:00 fw filterlog", false},
      {"{\"timestamp\":\"2026-12-16T00:00:00\"", false},
      {std::string(3, '\0'), false},  // what a power cut leaves
  };
  for (const auto& [head, compressed] : cases) {
    // PrintToString escapes the unprintable bytes, so a failing row can be told from its message.
    EXPECT_EQ(compressedHead(head), compressed) << testing::PrintToString(head);
  }
}

TEST(RelatedFiles, OrderOfRotation) {
  // Gives the names made-up times, sorts them and returns the bare names. The flag from
  // sortByRotation goes out through byName: true if the names alone settled the order.
  auto names = [](std::vector<std::string> in, bool* byName) {
    std::vector<RelatedFile> files;
    int64_t t = 100;
    // The first name listed gets the latest time. In the first row "eve.json.10" has 98 and
    // "eve.json.2" has 97, so sorting by time would put 2 first, where the numbers put 10 first.
    for (std::string& n : in) files.push_back({"/log/" + n, 1, 0, 0, t--, 0, {}, {}});
    *byName = sortByRotation(files);
    std::vector<std::string> out;
    for (const RelatedFile& f : files) out.push_back(f.path.substr(5));
    return out;
  };
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
    bool byName;
  };
  // Oldest comes first: a higher rotation number is older, numbers compare as numbers, and a day's
  // parts 0001 and 0002 come before the file of the day itself.
  const std::vector<Case> cases = {
      {{"eve.json", "eve.json.0", "eve.json.10", "eve.json.2"},
       {"eve.json.10", "eve.json.2", "eve.json.0", "eve.json"},
       true},
      {{"filter_20261217.log", "filter_20261216.log", "filter_20261216.0002.log",
        "filter_20261216.0001.log", "filter_20261101.log"},
       {"filter_20261101.log", "filter_20261216.0001.log", "filter_20261216.0002.log",
        "filter_20261216.log", "filter_20261217.log"},
       true},
      {{"filter_20261216.log.1", "filter_20261216.log.3"},
       {"filter_20261216.log.3", "filter_20261216.log.1"},
       true},
      // The plain name says nothing of its place among the days: by time (the earlier later
      // in the list here).
      {{"latest.log", "filter_20261216.log", "filter_20261215.log"},
       {"filter_20261215.log", "filter_20261216.log", "latest.log"},
       false},
  };
  for (const Case& c : cases) {
    bool byName = false;
    // This call fills byName, so it has to run before the flag is compared.
    EXPECT_EQ(names(c.in, &byName), c.out);
    EXPECT_EQ(byName, c.byName);
  }
}

}  // namespace
}  // namespace agent
