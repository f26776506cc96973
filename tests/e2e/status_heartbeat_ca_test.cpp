// What the running agent says of the requests that are not batches, behind a real nginx in
// front of the ingest sink: heartbeats refused while batches are taken are in the status
// beside the batches' failures and logged as a run; a CA rotated on disk (with the server's
// certificate) is trusted without a restart, and a CA file changed into one that cannot be
// used leaves the one in use, says so once and shows it in the status.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>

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

TEST(StatusHeartbeat, RefusedHeartbeatsAreShownBesideTheBatchesAndLoggedAsARun) {
  if (findNginx().empty()) GTEST_SKIP() << kNoNginx;
  const NginxOptions refusingHeartbeats{.server = "location = /v1/heartbeat { return 500; }"};
  auto front = startNginxFront(refusingHeartbeats);
  ASSERT_TRUE(front);
  const TestPki& pki = front->pki;
  std::unique_ptr<SinkProcess>& sink = front->sink;
  Nginx& nginx = *front->nginx;

  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .heartbeatIntervalSeconds = 1,
                           .serverUrl = nginx.url(),
                           .extraMembers = fmt::format(R"("ca_cert_path": "{}")", pki.caCert)});
  writeFile(setup.log, numberedFilterLogLines(0, 10));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(10, kWait)) << agent->output();
  ASSERT_TRUE(waitUntil([&] { return count(nginx.accessLog(), " 500 /v1/heartbeat") >= 3; }, kWait))
      << nginx.accessLog();

  ASSERT_FALSE(agent->signal(SIGUSR1));
  auto line = agent->waitForLine("status delivery: ", kWait);
  ASSERT_TRUE(line) << agent->output();
  EXPECT_TRUE(std::regex_search(
      line->text,
      std::regex(R"(, last failure none; heartbeats: [3-9][0-9]* failed, last accepted never, )"
                 R"(last failure [0-9-]+T[0-9:]+Z: /v1/heartbeat: server returned 500 )"
                 R"(Internal Server Error$)")))
      << line->text;
  // One line for the run so far, not one per heartbeat.
  EXPECT_EQ(agent->countLines("heartbeat failed"), 1u) << agent->output();
  EXPECT_EQ(agent->countLines(
                "heartbeat failed: /v1/heartbeat: server returned 500 Internal Server Error"),
            1u)
      << agent->output();

  ASSERT_TRUE(nginx.reload({})) << nginx.errors();
  ASSERT_TRUE(agent->waitForLine(std::regex("heartbeat works again after [3-9][0-9]* failed "
                                            "attempts in "),
                                 kWait))
      << agent->output();
  expectCleanStop(*agent);
}

TEST(StatusCaFile, ARotationOnDiskIsTrustedWithoutARestart) {
  if (findNginx().empty()) GTEST_SKIP() << kNoNginx;
  auto front = startNginxFront({});
  ASSERT_TRUE(front);
  const TestPki& pki = front->pki;
  std::unique_ptr<SinkProcess>& sink = front->sink;
  Nginx& nginx = *front->nginx;

  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .serverUrl = nginx.url(),
                           .extraMembers = fmt::format(R"("ca_cert_path": "{}")", pki.caCert)});
  writeFile(setup.log, numberedFilterLogLines(0, 10));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(10, kWait)) << agent->output();

  // A new CA and a server certificate signed by it, written over the old files (the same
  // inodes), and nginx reloaded on them: the agent's next batch trusts the new CA.
  makeTestPki(front->certs.path().string());
  ASSERT_TRUE(nginx.reload({})) << nginx.errors();
  writeFile(setup.log, numberedFilterLogLines(10, 20), true);
  ASSERT_TRUE(sink->waitForEvents(20, kWait)) << agent->output();
  EXPECT_EQ(agent->countLines(fmt::format(
                "ca_cert_path {} changed: its certificates are trusted from now on", pki.caCert)),
            1u)
      << agent->output();
  EXPECT_EQ(agent->countLines("send failed"), 0u) << agent->output();

  // A CA file that cannot be used: the certificates in use stay, it is said once, and the
  // status shows it until the file can be used again.
  writeFile(pki.caCert, "not a certificate\n");
  writeFile(setup.log, numberedFilterLogLines(20, 30), true);
  ASSERT_TRUE(sink->waitForEvents(30, kWait)) << agent->output();
  const std::string problem = fmt::format(
      "ca_cert_path {} changed and cannot be used (ca_cert_path {}: no valid PEM certificates "
      "found); the certificates read before stay in use",
      pki.caCert, pki.caCert);
  EXPECT_EQ(agent->countLines(problem), 1u) << agent->output();
  ASSERT_FALSE(agent->signal(SIGUSR1));
  auto line = agent->waitForLine("status delivery: ", kWait);
  ASSERT_TRUE(line) << agent->output();
  EXPECT_TRUE(line->text.ends_with("; " + problem)) << line->text;
  EXPECT_EQ(agent->countLines("send failed"), 0u) << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
