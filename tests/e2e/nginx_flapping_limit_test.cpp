// The agent behind a real nginx whose body limit flaps: client_max_body_size reloaded between
// 2k and 1m every 6 s while lines keep coming, one in 25 padded to make an event of about
// 2.8 KB, larger than the low limit and far below the high one. Each such event is refused
// alone again and again while the limit is low, and taken once it is high: none is ever
// dropped as too large, and every line arrives. About two and a half minutes, so the suite's
// name ends in "Long" and quick runs leave it out.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/nginx.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kLinesPerTick = 5;  // every 100 ms: 50 lines a second
constexpr auto kTick = 100ms;
constexpr int64_t kLargeEvery = 25;
constexpr auto kFlapEvery = 6s;
constexpr auto kFlapping = 90s;

// Line `seq`, the large ones padded after their last field: the raw line is in the event.
std::string line(int64_t seq) {
  std::string text = numberedFilterLogLine(seq);
  if (seq % kLargeEvery == 0) text.insert(text.size() - 1, std::string(2250, 'p'));
  return text;
}

TEST(NginxFlappingLimitLong, NoEventThatFitsTheHighLimitIsDropped) {
  if (findNginx().empty()) GTEST_SKIP() << kNoNginx;
  auto front = startNginxFront({.maxBodySize = "1m"});
  ASSERT_TRUE(front);
  const TestPki& pki = front->pki;
  std::unique_ptr<SinkProcess>& sink = front->sink;
  Nginx& nginx = *front->nginx;
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 100,
                           .batchIntervalSeconds = 1,
                           .serverUrl = nginx.url(),
                           .extraMembers = fmt::format(R"("ca_cert_path": "{}")", pki.caCert)});
  auto agent = setup.start();
  ASSERT_TRUE(agent);

  int64_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  auto nextFlap = start + kFlapEvery;
  bool low = false;
  while (std::chrono::steady_clock::now() - start < kFlapping) {
    std::string text;
    for (int64_t i = 0; i < kLinesPerTick; ++i) text += line(written++);
    writeFile(setup.log, text, true);
    if (std::chrono::steady_clock::now() >= nextFlap) {
      low = !low;
      ASSERT_TRUE(nginx.reload({.maxBodySize = low ? "2k" : "1m"})) << nginx.errors();
      nextFlap += kFlapEvery;
    }
    std::this_thread::sleep_for(kTick);
  }
  if (low) {
    ASSERT_TRUE(nginx.reload({.maxBodySize = "1m"})) << nginx.errors();
  }

  // The large events were refused while the limit was low: the flapping did its part.
  DeliveredSequences delivered(sink->outPath(), written);
  EXPECT_GT(agent->countLines("the server refuses a single event of "), 0u) << agent->output();
  // The last refused wait out at most one longest pause (60 s) and its jitter.
  EXPECT_TRUE(delivered.waitForAll(75s)) << delivered.describeMissing(written) << agent->output();
  EXPECT_EQ(agent->countLines("too large for the server, dropped"), 0u) << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
