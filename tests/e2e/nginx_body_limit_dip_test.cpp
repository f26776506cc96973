// The agent behind a real nginx whose body limit dips for ten seconds (client_max_body_size
// reloaded from 1m to 4k and back) while lines keep coming: batches are cut to the low limit
// during the dip and go whole again a little over two minutes later, counted as events per
// request at the sink; nothing is lost or dropped. Over two minutes long, so the suite's name
// ends in "Long" and quick runs leave it out.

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

constexpr int64_t kLinesPerTick = 20;  // every 100 ms: 200 lines a second
constexpr auto kTick = 100ms;

TEST(NginxBodyLimitDipLong, BatchesGoWholeAgainMinutesAfterTheLimitDips) {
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
  // Lines for `length`, then the events per request the sink took meanwhile.
  auto flow = [&](std::chrono::steady_clock::duration length) {
    const size_t events = sink->eventLines().size();
    const size_t batches = sink->batches();
    const auto end = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < end) {
      writeFile(setup.log, numberedFilterLogLines(written, written + kLinesPerTick), true);
      written += kLinesPerTick;
      std::this_thread::sleep_for(kTick);
    }
    const size_t requests = sink->batches() - batches;
    return requests == 0 ? 0.0
                         : static_cast<double>(sink->eventLines().size() - events) /
                               static_cast<double>(requests);
  };

  const double before = flow(10s);
  ASSERT_TRUE(nginx.reload({.maxBodySize = "4k"})) << nginx.errors();
  const double dip = flow(10s);
  ASSERT_TRUE(nginx.reload({.maxBodySize = "1m"})) << nginx.errors();
  const double lowAfter = flow(60s);
  flow(75s);  // two minutes after the dip's last refusal, and a little more
  const double after = flow(15s);
  ::testing::Test::RecordProperty(
      "events_per_request",
      fmt::format("before {:.1f}, dip {:.1f}, 0-60 s after {:.1f}, 145-160 s after {:.1f}", before,
                  dip, lowAfter, after));
  EXPECT_LT(dip, before / 4) << nginx.accessLog();
  EXPECT_GE(after, before / 2) << "before " << before << ", dip " << dip << ", then " << lowAfter
                               << ", " << after;

  DeliveredSequences delivered(sink->outPath(), written);
  ASSERT_TRUE(delivered.waitForAll(30s)) << delivered.describeMissing(written) << agent->output();
  EXPECT_EQ(agent->countLines("dropped"), 0u) << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
