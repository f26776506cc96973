// The agent behind a real nginx with TLS in front of the ingest sink, where nginx's own
// body limit (client_max_body_size) is what refuses: a limit below one event loses
// nothing, the status shows the failure, and once the limit is raised (nginx reloaded)
// every event arrives. nginx runs from the test with a configuration of its own, on
// loopback ports, and is stopped by its pid; without nginx the test is skipped.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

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

using std::chrono::seconds;

constexpr auto kWait = seconds(30);

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(Nginx, BodyLimitBelowOneEventLosesNothingAndShowsTheFailure) {
  if (findNginx().empty()) GTEST_SKIP() << kNoNginx;
  auto front = startNginxFront({.maxBodySize = "512"});
  ASSERT_TRUE(front);
  const TestPki& pki = front->pki;
  std::unique_ptr<SinkProcess>& sink = front->sink;
  Nginx& nginx = *front->nginx;

  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 10,
                           .batchIntervalSeconds = 1,
                           .serverUrl = nginx.url(),
                           .extraMembers = fmt::format(R"("ca_cert_path": "{}")", pki.caCert)});
  constexpr int64_t kLines = 20;
  writeFile(setup.log, numberedFilterLogLines(0, kLines));

  // -check fails with the reason before the agent would hold back every event.
  ProcessOptions po;
  po.args = {AGENT_BINARY, "-check", "-config", setup.config, "-state", setup.state};
  auto [check, checkErr] = Process::Start(po);
  ASSERT_FALSE(checkErr) << checkErr.message();
  std::optional<ExitStatus> checked = check->wait(kWait);
  ASSERT_TRUE(checked) << check->output();
  EXPECT_TRUE(checked->exited && checked->code == 1) << check->output();
  EXPECT_EQ(check->countLines(std::regex(
                R"(server .*: the server refuses a request body of 1024 bytes, about one event, )"
                R"(as too large: .*413 Request Entity Too Large)")),
            1u)
      << check->output();

  auto agent = setup.start();
  ASSERT_TRUE(agent);

  const std::string refused = "/v1/events: server returned 413 Request Entity Too Large";
  ASSERT_TRUE(agent->waitForLine(
      std::regex(R"(send failed \(1 events\), retrying in 1(\.[0-9]+)?s: )" + refused), kWait))
      << agent->output() << nginx.errors();
  // Retried, not dropped: nginx refuses it again.
  ASSERT_TRUE(waitUntil([&] { return count(nginx.accessLog(), " 413 /v1/events") >= 2; }, kWait))
      << nginx.accessLog() << agent->output();
  EXPECT_EQ(agent->countLines("the server refuses a single event of "), 1u) << agent->output();
  EXPECT_EQ(agent->countLines("dropped"), 0u) << agent->output();
  EXPECT_EQ(sink->events().size(), 0u);
  auto saved = readSavedOffsets(setup.state);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->filterLog, 0);
  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLine("status delivery: ", kWait)) << agent->output();
  EXPECT_EQ(
      agent->countLines(std::regex(
          R"(status delivery: [1-9][0-9]* batches held, [0-9]+ of [2-4] )"
          R"(transfers in flight, [1-9][0-9]* retries, last accepted never, last failure .*: )" +
          refused)),
      1u)
      << agent->output();

  // The limit raised: the waiting events go through at their next retry.
  ASSERT_TRUE(nginx.reload({.maxBodySize = "64k"})) << nginx.errors();
  DeliveredSequences delivered(sink->outPath(), kLines);
  ASSERT_TRUE(delivered.waitForAll(kWait)) << delivered.describeMissing(kLines) << agent->output();
  const int64_t end = static_cast<int64_t>(numberedFilterLogLines(0, kLines).size());
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = readSavedOffsets(setup.state);
        return s && s->filterLog == end;
      },
      kWait));
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
