// A server's body limit, end to end: the built agent ships to the ingest sink, which answers
// 413 to a body larger than its limit (counted as sent, compressed or not), as nginx does
// past its client_max_body_size.
//
// A limit below one event loses nothing: the events wait, the saved position stays before
// them, the status shows the failure, one line says what to raise, and once the limit is
// raised everything arrives. A limit just under a batch costs a few refusals while the agent
// learns it, not one per batch. Sizes are logged as written and as sent.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(30);

std::string compressionMember(bool gzip) {
  return gzip ? R"("compression": "gzip")" : R"("compression": "none")";
}

struct Sizes {
  int64_t plain = 0;
  int64_t wire = 0;
};

// The sizes of every log line that matches `re`, whose groups 1 and 2 are the plain and the
// on-the-wire size.
std::vector<Sizes> loggedSizes(const Process& agent, const std::regex& re) {
  std::vector<Sizes> sizes;
  for (const std::string& line : logMessages(agent)) {
    std::smatch m;
    if (std::regex_search(line, m, re)) sizes.push_back({std::stoll(m[1]), std::stoll(m[2])});
  }
  return sizes;
}

const std::regex kRefusesOneEvent(
    R"(the server refuses a single event of (\d+) bytes \((\d+) on the wire\) as too large: )"
    R"(it is kept and retried; raise the server's limit of a request body above that$)");
const std::regex kSplitting(
    R"(batch too large for the server, splitting it \(\d+ events, (\d+) bytes, (\d+) on the )"
    R"(wire\): /v1/events: server returned 413 Payload Too Large$)");

struct BelowOneEventCase {
  const char* name;
  bool gzip;
  int64_t limit;  // below any one event, compressed or not
};

void PrintTo(const BelowOneEventCase& c, std::ostream* os) {
  *os << c.name;
}

class BelowOneEvent : public ::testing::TestWithParam<BelowOneEventCase> {};

TEST_P(BelowOneEvent, NothingIsDroppedAndTheFailureIsShown) {
  const BelowOneEventCase& c = GetParam();
  auto sink = startSink({"--max-body-bytes", std::to_string(c.limit)});
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 20,
                           .batchIntervalSeconds = 1,
                           .extraMembers = compressionMember(c.gzip)});
  constexpr int64_t kLines = 40;
  writeFile(setup.log, numberedFilterLogLines(0, kLines));
  auto agent = setup.start();
  ASSERT_TRUE(agent);

  // Every batch is split down to single events, each refused and retried after a pause: the
  // first refusal logged, the retries after it still refused.
  ASSERT_TRUE(agent->waitForLine(kRefusesOneEvent, kWait)) << agent->output();
  ASSERT_TRUE(
      agent->waitForLine(std::regex(R"(send failed \(1 events\), retrying in 1(\.[0-9]+)?s: )"
                                    R"(/v1/events: server returned 413 Payload )"),
                         kWait))
      << agent->output();
  const size_t refusedOnce = sink->tooLarge();
  ASSERT_TRUE(waitUntil([&] { return sink->tooLarge() > refusedOnce; }, kWait)) << agent->output();
  EXPECT_EQ(sink->events().size(), 0u);
  EXPECT_EQ(agent->countLines("dropped"), 0u) << agent->output();
  const std::vector<Sizes> told = loggedSizes(*agent, kRefusesOneEvent);
  ASSERT_EQ(told.size(), 1u) << agent->output();
  EXPECT_GT(told[0].wire, c.limit);
  if (c.gzip) {
    EXPECT_LT(told[0].wire, told[0].plain);
  } else {
    EXPECT_EQ(told[0].wire, told[0].plain);
  }
  for (const Sizes& s : loggedSizes(*agent, kSplitting)) {
    EXPECT_GT(s.wire, c.limit);
    EXPECT_EQ(s.wire < s.plain, c.gzip);
  }

  // Nothing saved past the waiting events; the status shows the refusals.
  auto saved = readSavedOffsets(setup.state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filterLog, 0);
  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLine("status delivery: ", kWait)) << agent->output();
  EXPECT_EQ(agent->countLines(
                std::regex(R"(status delivery: [1-9][0-9]* batches held, [0-9]+ of [2-4] )"
                           R"(transfers in flight, [1-9][0-9]* retries, last accepted never, last )"
                           R"(failure [0-9-]+T[0-9:]+Z: /v1/events: server )"
                           R"(returned 413 Payload Too Large)")),
            1u)
      << agent->output();

  // The limit raised: everything arrives, and the position reaches the end.
  ASSERT_FALSE(sink->setMaxBodyBytes(0));
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(kLines);
  const int64_t end = static_cast<int64_t>(numberedFilterLogLines(0, kLines).size());
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = readSavedOffsets(setup.state);
        return s && s->filterLog == end;
      },
      kWait))
      << readFile(setup.state);
  EXPECT_EQ(agent->countLines(kRefusesOneEvent), 1u) << agent->output();
  expectCleanStop(*agent);
}

INSTANTIATE_TEST_SUITE_P(Limits, BelowOneEvent,
                         ::testing::Values(BelowOneEventCase{"Plain", false, 300},
                                           BelowOneEventCase{"Gzip", true, 150}),
                         [](const auto& info) { return std::string(info.param.name); });

// A limit just under a full batch: the first full batches are refused and split, the
// agent learns the limit, and later batches are cut to fit without a refusal each.
class JustUnderABatch : public ::testing::TestWithParam<bool> {};

TEST_P(JustUnderABatch, CostsAFewRefusalsNotOnePerBatch) {
  const bool gzip = GetParam();
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  constexpr int64_t kBatch = 100;
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = kBatch,
                           .batchIntervalSeconds = 1,
                           .extraMembers = compressionMember(gzip)});
  // One full batch first, to learn its size as sent.
  writeFile(setup.log, numberedFilterLogLines(0, kBatch));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(kBatch, kWait));
  auto [batches, err1] = sink->stat("batches");
  auto [wire, err2] = sink->stat("wire_bytes");
  ASSERT_FALSE(err1 || err2);
  ASSERT_EQ(batches, 1u);
  const int64_t limit = static_cast<int64_t>(wire - wire / 20);
  ASSERT_FALSE(sink->setMaxBodyBytes(limit));

  constexpr int64_t kLines = 40 * kBatch;
  DeliveredSequences delivered(sink->outPath(), kLines);
  writeFile(setup.log, numberedFilterLogLines(kBatch, kLines), true);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(kLines);
  const int64_t end = static_cast<int64_t>(numberedFilterLogLines(0, kLines).size());
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = readSavedOffsets(setup.state);
        return s && s->filterLog == end;
      },
      kWait));
  // At most the batches under way when the first refusal came, and a few while learning.
  EXPECT_GE(sink->tooLarge(), 1u);
  EXPECT_LE(sink->tooLarge(), 10u) << agent->output();
  const std::vector<Sizes> splits = loggedSizes(*agent, kSplitting);
  EXPECT_EQ(splits.size(), sink->tooLarge()) << agent->output();
  for (const Sizes& s : splits) {
    EXPECT_GT(s.wire, limit);
    EXPECT_EQ(s.wire < s.plain, gzip);
  }
  EXPECT_EQ(agent->countLines("dropped"), 0u) << agent->output();
  EXPECT_EQ(agent->countLines("send failed"), 0u) << agent->output();
  expectCleanStop(*agent);
}

INSTANTIATE_TEST_SUITE_P(Compression, JustUnderABatch, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gzip" : "Plain"; });

}  // namespace
}  // namespace agent::testing
