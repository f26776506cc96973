// The Suricata source end to end: the built agent follows a real EVE file and the ingest sink
// records what it accepted. Only alerts are shipped, the saved offset carries across a
// restart, and an alert caught half written arrives once, whole.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(20);

// A TLS exploit alert, with some of the many members Suricata writes besides the ones
// that are read.
const std::string kExampleAlert =
    R"({"timestamp":"2024-05-01T13:45:10.123400+0200","flow_id":1234567890,"in_iface":"vtnet0",)"
    R"("event_type":"alert","src_ip":"203.0.113.7","src_port":51515,"dest_ip":"192.0.2.10",)"
    R"("dest_port":443,"proto":"TCP","app_proto":"tls","alert":{"action":"allowed","gid":1,)"
    R"("signature_id":9000001,"rev":3,"signature":"Example exploit attempt",)"
    R"("category":"Web Application Attack","severity":1,"metadata":{)"
    R"("mitre_technique_id":["T1190"],"mitre_tactic_name":["Initial_Access"],)"
    R"("created_at":["2024_05_01"]}},"tls":{"sni":"example.org","version":"TLS 1.2"},)"
    R"("flow":{"pkts_toserver":3,"pkts_toclient":2,"start":"2024-05-01T13:45:09.000000+0200"}})";

// Its event, as the server receives it, from an agent with the id site-7.
std::string exampleEventJson() {
  return R"({"@timestamp":"2024-05-01T11:45:10.1234Z","Channel":"Suricata","Computer":")" +
         hostName() +
         R"(","Provider":"suricata","action":"allowed","agent.id":"site-7","agent.os":"opnsense",)"
         R"("app_proto":"tls","category":"Web Application Attack","dest_ip":"192.0.2.10",)"
         R"("dest_port":443,"proto":"TCP","rule.attack_tactics":["initial-access"],)"
         R"("rule.attack_techniques":["T1190"],"rule.id":9000001,"rule.level":"high",)"
         R"("rule.logsource":"network/suricata","rule.source":"suricata",)"
         R"("rule.title":"Example exploit attempt","severity":1,"signature_id":9000001,)"
         R"("src_ip":"203.0.113.7","src_port":51515})";
}

// A small alert told apart by its signature id.
std::string alertLine(int signatureId) {
  return fmt::format(
      R"({{"timestamp":"2024-05-01T13:46:00+0000","event_type":"alert","src_ip":"198.51.100.9",)"
      R"("src_port":40000,"dest_ip":"192.0.2.10","dest_port":22,"proto":"TCP",)"
      R"("alert":{{"action":"blocked","signature_id":{},"rev":1,"signature":"probe {}",)"
      R"("severity":3}}}})",
      signatureId, signatureId);
}

std::map<int64_t, SinkEvent> eventsBySignature(const SinkProcess& sink) {
  std::map<int64_t, SinkEvent> bySignature;
  for (SinkEvent& e : sink.events()) {
    const int64_t id = e.integers.count("signature_id") ? e.integers.at("signature_id") : -1;
    EXPECT_TRUE(bySignature.emplace(id, std::move(e)).second) << "twice: " << id;
  }
  return bySignature;
}

class SuricataEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = SinkProcess::Start();
    ASSERT_FALSE(err) << err.message();
    sink = std::move(s);
    setup = std::make_unique<AgentSetup>(
        *sink, AgentSettings{.binary = AGENT_BINARY,
                             .agentId = "site-7",
                             .enableFilterLog = false,
                             .extraMembers = fmt::format(R"("suricata_eve_path": "{}")", eve)});
    writeFile(eve, "");
    // Read from the first byte; the filter log's offset is carried through every save.
    writeFile(setup->state, stateFileText(-1, 0));
  }

  // Waits until the saved Suricata offset is the end of the EVE file: every alert in it
  // has been accepted.
  void waitForSavedEnd() {
    const int64_t end = fileSize(eve);
    ASSERT_TRUE(waitUntil(
        [&] {
          return readSavedOffsets(setup->state) == SavedOffsets{-1, end};
        },
        kWait))
        << readFile(setup->state);
  }

  TempDir files;
  const std::string eve = files.file("eve.json");
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<AgentSetup> setup;
};

TEST_F(SuricataEndToEnd, ShipsOnlyTheAlertsOfAMixedFile) {
  const std::string icmpAlert =
      R"({"timestamp":"2024-05-01T13:46:00.5+0000","event_type":"alert","src_ip":"198.51.100.9",)"
      R"("dest_ip":"192.0.2.10","proto":"ICMP","icmp_type":8,"alert":{"action":"blocked",)"
      R"("signature_id":9000002,"rev":1,"signature":"ICMP probe","category":"Misc activity",)"
      R"("severity":2}})";
  const std::vector<std::string> lines = {
      R"({"timestamp":"2024-05-01T13:45:09.000000+0200","flow_id":1,"event_type":"flow",)"
      R"("src_ip":"192.0.2.1","src_port":5353,"dest_ip":"192.0.2.2","dest_port":53,)"
      R"("proto":"UDP","flow":{"pkts_toserver":1,"pkts_toclient":1,"state":"established"}})",
      R"({"timestamp":"2024-05-01T13:45:09.100000+0200","event_type":"dns","src_ip":"192.0.2.1",)"
      R"("dest_ip":"192.0.2.53","proto":"UDP","dns":{"type":"query","id":1,)"
      R"("rrname":"example.org","rrtype":"A"}})",
      R"({"timestamp":"2024-05-01T13:45:09.200000+0200","event_type":"http","src_ip":"192.0.2.1",)"
      R"("src_port":50000,"dest_ip":"192.0.2.80","dest_port":80,"proto":"TCP",)"
      R"("http":{"hostname":"example.org","url":"/index.html","http_method":"GET","status":200}})",
      kExampleAlert,
      "this is not JSON {\"event_type\":\"alert\"",
      "",
      R"({"timestamp":"2024-05-01T13:45:11.000000+0200","event_type":"stats","stats":{"uptime":120}})",
      icmpAlert + "\r",
  };
  std::string content;
  for (const std::string& line : lines) content += line + "\n";
  writeFile(eve, content);

  auto agent = setup->start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(2, kWait)) << agent->output();
  // The saved offset never passes a line whose event the sink has not accepted: at the end
  // of the file, any event the lines gave is in.
  waitForSavedEnd();
  expectCleanStop(*agent);

  std::map<int64_t, SinkEvent> events = eventsBySignature(*sink);
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(sink->eventLines());
  ASSERT_EQ(events.count(9000001), 1u);
  EXPECT_EQ(events[9000001].json, exampleEventJson());

  // Without ports the port keys hold 0; without app_proto or metadata there are no such keys.
  ASSERT_EQ(events.count(9000002), 1u);
  const SinkEvent& icmp = events[9000002];
  EXPECT_EQ(icmp.texts, (std::map<std::string, std::string>{
                            {"@timestamp", "2024-05-01T13:46:00.5Z"},
                            {"Channel", "Suricata"},
                            {"Provider", "suricata"},
                            {"Computer", hostName()},
                            {"agent.id", "site-7"},
                            {"agent.os", "opnsense"},
                            {"rule.title", "ICMP probe"},
                            {"rule.level", "medium"},
                            {"rule.logsource", "network/suricata"},
                            {"rule.source", "suricata"},
                            {"category", "Misc activity"},
                            {"action", "blocked"},
                            {"src_ip", "198.51.100.9"},
                            {"dest_ip", "192.0.2.10"},
                            {"proto", "ICMP"},
                        }));
  EXPECT_EQ(icmp.integers, (std::map<std::string, int64_t>{{"rule.id", 9000002},
                                                           {"signature_id", 9000002},
                                                           {"severity", 2},
                                                           {"src_port", 0},
                                                           {"dest_port", 0}}));
  EXPECT_TRUE(icmp.lists.empty()) << icmp.json;
}

TEST_F(SuricataEndToEnd, ResumesFromTheSavedOffsetAfterARestart) {
  writeFile(eve, alertLine(1) + "\n");
  {
    auto agent = setup->start();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(sink->waitForEvents(1, kWait)) << agent->output();
    waitForSavedEnd();
    expectCleanStop(*agent);
    EXPECT_EQ(readSavedOffsets(setup->state), (SavedOffsets{-1, fileSize(eve)}));
  }
  // Written while the agent was stopped.
  writeFile(eve,
            R"({"event_type":"flow","src_ip":"192.0.2.1"})"
            "\n" +
                alertLine(2) + "\n",
            true);
  auto agent = setup->start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(sink->waitForEvents(2, kWait)) << agent->output();
  waitForSavedEnd();
  expectCleanStop(*agent);
  // Alert 1 was not read again.
  std::map<int64_t, SinkEvent> events = eventsBySignature(*sink);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(events.count(1), 1u);
  EXPECT_EQ(events.count(2), 1u);
  EXPECT_EQ(readSavedOffsets(setup->state), (SavedOffsets{-1, fileSize(eve)}));
}

TEST_F(SuricataEndToEnd, AlertWrittenInTwoPiecesArrivesOnceWhole) {
  auto agent = setup->start();
  ASSERT_TRUE(agent);
  // The follower has opened the file once it has saved.
  ASSERT_TRUE(waitUntil([&] { return readSavedOffsets(setup->state).has_value(); }, kWait));

  const size_t cut = kExampleAlert.find("Example exploit");
  ASSERT_NE(cut, std::string::npos);
  writeFile(eve, kExampleAlert.substr(0, cut), true);
  // Two whole ticks at least have seen the first piece.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(sink->eventLines().size(), 0u);
  // The piece is not counted: a stop now would read it again, whole, at the next start.
  EXPECT_EQ(readSavedOffsets(setup->state), (SavedOffsets{-1, 0}));

  writeFile(eve, kExampleAlert.substr(cut) + "\n", true);
  ASSERT_TRUE(sink->waitForEvents(1, kWait)) << agent->output();
  waitForSavedEnd();
  expectCleanStop(*agent);
  EXPECT_EQ(sink->eventLines(), std::vector<std::string>{exampleEventJson()});
}

}  // namespace
}  // namespace agent::testing
