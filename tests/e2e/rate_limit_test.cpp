// Servers that ask for less, end to end: behind a real nginx whose limit_req refuses what
// passes its rate, the built agent keeps near that rate and is refused seldom; told by the
// sink to come back in 30 s (429 with Retry-After), it sends no batch meanwhile, while its
// heartbeats still go out, and delivers everything afterwards.

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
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

// The batches nginx saw, from its access log ("<msec> <status> <uri>").
struct Requests {
  size_t total = 0;
  size_t refused = 0;
  double first = 0;
  double last = 0;
};

Requests eventRequests(const std::string& accessLog) {
  Requests r;
  std::istringstream in(accessLog);
  double at = 0;
  int status = 0;
  std::string uri;
  while (in >> at >> status >> uri) {
    if (uri != "/v1/events") continue;
    if (r.total == 0) r.first = at;
    r.last = at;
    ++r.total;
    if (status == 429) ++r.refused;
  }
  return r;
}

// 300 lines a second for 15 s, sent in batches of 100: three requests a second asked of a
// limit of two (a burst of four more refused at once). The agent is given what the limit
// allows, about two a second, and few refusals; every line arrives once.
TEST(RateLimit, BehindNginxLimitReqTheAgentKeepsNearTheLimit) {
  if (findNginx().empty()) GTEST_SKIP() << kNoNginx;
  auto front =
      startNginxFront({.http = "  limit_req_zone $binary_remote_addr zone=agents:1m rate=2r/s;",
                       .server = "    limit_req zone=agents burst=4 nodelay;\n"
                                 "    limit_req_status 429;"},
                      {"--quiet"});
  ASSERT_TRUE(front);
  const TestPki& pki = front->pki;
  std::unique_ptr<SinkProcess>& sink = front->sink;
  Nginx& nginx = *front->nginx;

  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 100,
                           .batchIntervalSeconds = 1,
                           .heartbeatIntervalSeconds = 3600,
                           .serverUrl = nginx.url(),
                           .extraMembers = fmt::format(R"("ca_cert_path": "{}")", pki.caCert)});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  constexpr int64_t kPerTenth = 30;
  constexpr int64_t kLines = kPerTenth * 150;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t n = 0; n < kLines; n += kPerTenth) {
    writeFile(setup.log, numberedFilterLogLines(n, n + kPerTenth), true);
    std::this_thread::sleep_until(start + (n / kPerTenth + 1) * 100ms);
  }
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(60s))
      << delivered.describeMissing(kLines) << agent->output() << nginx.errors();
  EXPECT_EQ(delivered.events(), kLines);  // nothing twice

  const Requests r = eventRequests(nginx.accessLog());
  ASSERT_GT(r.total, 10u) << nginx.accessLog();
  const double perSecond = static_cast<double>(r.total) / (r.last - r.first);
  std::cout << fmt::format("{} requests in {:.1f} s ({:.2f} a second), {} refused\n", r.total,
                           r.last - r.first, perSecond, r.refused);
  EXPECT_LE(perSecond, 2.5);
  EXPECT_LE(r.refused * 10, r.total) << r.refused << " of " << r.total;
  expectCleanStop(*agent);
}

// A 429 with "Retry-After: 30": no batch is sent for 30 s (heartbeats go on), then all.
TEST(RateLimit, RetryAfterHoldsEveryBatch) {
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  ASSERT_FALSE(sink->refuse(429, "30"));
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 10,
                           .batchIntervalSeconds = 1,
                           .heartbeatIntervalSeconds = 5});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  constexpr int64_t kLines = 20;
  writeFile(setup.log, numberedFilterLogLines(0, 10), true);
  ASSERT_TRUE(sink->process().waitForLine("refused /v1/events: 429", 10s)) << agent->output();
  const auto refused = std::chrono::steady_clock::now();
  EXPECT_TRUE(agent->waitForLine(
      std::regex(R"(send failed \(10 events\), retrying in 3[0-7](\.[0-9]+)?s: /v1/events: )"
                 R"(server returned 429 Too Many Requests$)"),
      5s))
      << agent->output();
  // Batches come meanwhile; they wait with the refused one.
  writeFile(setup.log, numberedFilterLogLines(10, 20), true);
  std::this_thread::sleep_until(refused + 28s);
  EXPECT_EQ(sink->process().countLines("refused /v1/events"), 1u) << sink->process().output();
  EXPECT_GE(sink->process().countLines("refused /v1/heartbeat"), 4u) << sink->process().output();

  ASSERT_FALSE(sink->accept());
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(30s))
      << delivered.describeMissing(kLines) << agent->output() << sink->process().output();
  EXPECT_EQ(delivered.events(), kLines);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
