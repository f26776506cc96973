// opnsense-agent -check against the ingest sink over HTTPS: what an operator sees when the
// configuration, the source files and the server all work, and when one of them does not.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

// Bounds both the agent's run and the wait for its heartbeat. A run that outlasts it leaves the
// exit status empty and fails as "still running", where an open-ended wait would hang the whole
// suite.
constexpr auto kWait = std::chrono::seconds(30);

// text as a regular expression that matches it alone.
std::string literally(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.?*+()\[\]{}|^$\\])"), R"(\$&)");
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // The number is read before the local server is destroyed on return, so the caller gets a port
  // whose listener has already gone.
  TestServer server;
  return server.port();
}

TEST(Check, SaysWhatWorksAndWhatDoesNot) {
  TempDir dir;
  const TestPki pki = makeTestPki(dir.path().string());
  SinkOptions https;
  https.certPath = pki.serverCert;
  https.keyPath = pki.serverKey;
  auto [sink, sinkErr] = SinkProcess::Start(https);
  ASSERT_FALSE(sinkErr) << sinkErr.message();
  const std::string url = sink->url();
  const std::string downUrl = "https://127.0.0.1:" + std::to_string(closedPort());

  const std::string log = dir.file("filter.log");
  writeFile(log, "0123456789\n");
  const std::string eve = dir.file("eve.json");
  writeFile(eve, "");
  const std::string missing = dir.file("missing.log");

  struct Case {
    std::string name;
    std::string serverUrl;
    std::string apiKey;
    std::string ca;
    std::string filterLog;
    std::string evePath;
    int status;
    std::vector<std::string> lines;  // before the server lines
    std::string serverLine;          // the heartbeat's: a regular expression, matched whole
    std::string eventsLine;          // the post of events': likewise
  };
  const std::string kAccepted = R"(heartbeat accepted \(200 OK\))";
  const std::string kEventsAccepted = R"(an empty batch of events accepted \(200\))";
  const std::string kNoNewline = R"([^\n]*)";
  const Case cases[] = {
      {"everything works",
       url,
       sink->apiKey(),
       pki.caCert,
       log,
       eve,
       0,
       {fmt::format("filterlog {}: 11 bytes", log), fmt::format("suricata {}: 0 bytes", eve)},
       kAccepted,
       kEventsAccepted},
      {"the CA file does not hold the server's CA",
       url,
       sink->apiKey(),
       pki.unrelatedCaCert,
       log,
       "",
       1,
       {fmt::format("filterlog {}: 11 bytes", log), "suricata: off"},
       R"(TLS verification failed: the server's certificate was refused \()" + kNoNewline +
           R"(\); its subject is O = Agent tests, CN = 127\.0\.0\.1, its issuer O = Agent tests, )"
           R"(CN = Agent Test CA \(check ca_cert_path, and that server_url names a host the )"
           R"(certificate is for\): Post ")" +
           literally(url) + R"(/v1/heartbeat": )" + kNoNewline,
       R"(events: TLS verification failed: the server's certificate was refused: Post ")" +
           literally(url) + R"(/v1/events": SSL certificate problem: )" + kNoNewline},
      {"the server refuses the key",
       url,
       "not-the-key",
       pki.caCert,
       log,
       "",
       1,
       {fmt::format("filterlog {}: 11 bytes", log), "suricata: off"},
       "the server refused the api key: /v1/heartbeat: server returned 401 Unauthorized",
       "the server refused the api key for events: /v1/events: server returned 401 "
       "Unauthorized"},
      {"the server is down",
       downUrl,
       sink->apiKey(),
       pki.caCert,
       log,
       "",
       1,
       {fmt::format("filterlog {}: 11 bytes", log), "suricata: off"},
       R"(cannot connect to the server \(is it running, and may the firewall reach it\?\): )"
       R"(Post ")" +
           literally(downUrl) + R"(/v1/heartbeat": )" + kNoNewline,
       R"(events: cannot connect to the server \(is it running, and may the firewall reach )"
       R"(it\?\): Post ")" +
           literally(downUrl) + R"(/v1/events": )" + kNoNewline},
      // As after a boot, before OPNsense's job has made latest.log: the agent would wait.
      {"the source files are missing",
       url,
       sink->apiKey(),
       pki.caCert,
       missing,
       missing,
       0,
       {fmt::format("filterlog {}: missing; the agent waits for it and reads it once it appears",
                    missing),
        fmt::format("suricata {}: missing; the agent waits for it and reads it once it appears",
                    missing)},
       kAccepted,
       kEventsAccepted},
  };

  size_t heartbeats = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.file("agent.json");
    writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "{}", "agent_id": "fw-01",
        "ca_cert_path": "{}", "enable_filterlog": true, "filterlog_path": "{}",
        "suricata_eve_path": "{}"}})",
                                  c.serverUrl, c.apiKey, c.ca, c.filterLog, c.evePath));
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    const std::string state = dir.file("state.json");

    ProcessOptions po;
    po.args = {AGENT_BINARY, "-check", "-config", config, "-state", state};
    auto [agent, err] = Process::Start(po);
    ASSERT_FALSE(err) << err.message();
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running: " << agent->output();
    EXPECT_TRUE(status->exited && status->code == c.status) << status->describe();
    EXPECT_EQ(agent->output(Stream::kStderr), "");

    std::vector<std::string> lines = agent->lines();
    const bool accepted = c.serverLine == kAccepted;
    // The heartbeat and an empty batch of events are both posted, whatever the first got;
    // when either fails, a line says whether events would flow.
    const size_t after = accepted ? 3 : 4;
    ASSERT_EQ(lines.size(), c.lines.size() + 2 + after) << agent->output();
    EXPECT_EQ(lines.front(), fmt::format("config {}: ok", config));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end() - after - 1), c.lines);
    EXPECT_EQ(lines[lines.size() - after - 1], fmt::format("state {}: can be saved", state));
    const std::string server = "server " + literally(c.serverUrl) + ": ";
    const std::string serverLine = lines[lines.size() - after];
    EXPECT_TRUE(std::regex_match(serverLine, std::regex(server + c.serverLine))) << serverLine;
    const std::string eventsLine = lines[lines.size() - after + 1];
    EXPECT_TRUE(std::regex_match(eventsLine, std::regex(server + c.eventsLine))) << eventsLine;
    if (!accepted) {
      EXPECT_EQ(lines[lines.size() - 2],
                fmt::format("server {}: events would not flow: both the heartbeat and the post "
                            "of events fail",
                            c.serverUrl));
    }
    EXPECT_EQ(lines.back(), c.status == 0 ? "check passed" : "check failed");

    // A heartbeat only where the server let it in; never an event, never a state file.
    if (accepted) ++heartbeats;
    EXPECT_TRUE(sink->waitForHeartbeats(heartbeats, kWait));
    EXPECT_EQ(sink->heartbeats(), heartbeats);
    EXPECT_TRUE(sink->eventLines().empty());
    EXPECT_FALSE(std::filesystem::exists(state));
  }
}

// What the agent would refuse or fail at once it runs fails the check too, with the reason:
// a source that is no regular file, a state file that cannot be saved (at the -state given),
// an events endpoint that refuses posts while the heartbeat is accepted.
TEST(Check, FailsWhereTheRunningAgentWouldFail) {
  TestServer server;
  server.setResponder([](const RecordedRequest& r) { return r.path == "/v1/events" ? 404 : 200; });
  TempDir dir;
  const std::string log = dir.file("filter.log");
  writeFile(log, "");
  const std::string directory = dir.file("a-directory");
  std::filesystem::create_directory(directory);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string state = dir.file("state.json");
  const std::string blockedState = dir.file("blocked.json");
  std::filesystem::create_directory(blockedState + ".tmp");
  const std::string missingDir = dir.file("missing/state.json");
  const std::string hint =
      " (wrong filterlog_path for your OPNsense version, or does the agent need root?)";
  const std::string eventsRefused = fmt::format(
      "server {}: the server refused a post of events (an empty batch): /v1/events: "
      "server returned 404 Not Found",
      server.url());

  struct Case {
    std::string name;
    std::string filterLog;
    std::string state;
    std::string line;  // among the output
  };
  const Case cases[] = {
      {"the source is a directory", directory, state,
       "filterlog: open " + directory + ": a directory, not a regular file" + hint},
      {"the source is a named pipe", fifo, state,
       "filterlog: open " + fifo + ": a named pipe, not a regular file" + hint},
      // Not a file that may appear later: a file stands where the path needs a directory.
      {"a file on the way to the source", log + "/latest.log", state,
       "filterlog: open " + log + "/latest.log: not a directory" + hint},
      {"a directory at the state file", log, directory,
       fmt::format("state {}: cannot be saved: rename {}.tmp to {}: is a directory", directory,
                   directory, directory)},
      {"a directory at the temporary file", log, blockedState,
       fmt::format("state {}: cannot be saved: remove {}.tmp: is a directory", blockedState,
                   blockedState)},
      {"the state's directory is missing", log, missingDir,
       fmt::format("state {}: cannot be saved: open {}.tmp: no such file or directory", missingDir,
                   missingDir)},
      {"the events endpoint refuses", log, state, eventsRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.file("agent.json");
    writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "k", "agent_id": "fw-01",
        "enable_filterlog": true, "filterlog_path": "{}"}})",
                                  server.url(), c.filterLog));
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    ProcessOptions po;
    po.args = {AGENT_BINARY, "-check", "-config", config, "-state", c.state};
    auto [agent, err] = Process::Start(po);
    ASSERT_FALSE(err) << err.message();
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running: " << agent->output();
    EXPECT_EQ(status->code, 1) << agent->output();
    EXPECT_EQ(agent->countLines(c.line), 1u) << agent->output();
    EXPECT_EQ(agent->lines().back(), "check failed");
    // The state file is never written, nor a temporary file left behind.
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));
  }
}

// Both posts are tried whatever the other got, and the check says which failed and whether
// events would flow. A server that refuses heartbeats but takes events passes, with a
// warning: the agent would ship everything, so a restart must not be refused for it.
TEST(Check, TriesBothPostsAndPassesWhenEventsWouldFlow) {
  TestServer server;
  TempDir dir;
  const std::string log = dir.file("filter.log");
  writeFile(log, "");
  const std::string config = dir.file("agent.json");
  writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "k", "agent_id": "fw-01",
        "enable_filterlog": true, "filterlog_path": "{}"}})",
                                server.url(), log));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string prefix = "server " + server.url() + ": ";
  const std::string heartbeatRefused =
      prefix +
      "the server refused the heartbeat: /v1/heartbeat: server returned 500 Internal "
      "Server Error";
  const std::string eventsRefused =
      prefix +
      "the server refused a post of events (an empty batch): /v1/events: server "
      "returned 500 Internal Server Error";
  struct Case {
    std::string name;
    int heartbeat;  // the status each post is answered with
    int events;
    int exitStatus;
    std::vector<std::string> lines;  // the last ones
  };
  const Case cases[] = {
      {"heartbeats refused, events taken",
       500,
       200,
       0,
       {heartbeatRefused, prefix + "an empty batch of events accepted (200)",
        "warning: " + prefix +
            "events would flow, but heartbeats fail: the agent ships and logs the failed "
            "heartbeats",
        "check passed"}},
      {"heartbeats taken, events refused",
       200,
       500,
       1,
       {prefix + "heartbeat accepted (200 OK)", eventsRefused,
        prefix + "events would not flow: the heartbeat is accepted, the post of events fails",
        "check failed"}},
      {"both refused",
       500,
       500,
       1,
       {heartbeatRefused, eventsRefused,
        prefix + "events would not flow: both the heartbeat and the post of events fail",
        "check failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setResponder([&c](const RecordedRequest& r) {
      return r.path == "/v1/heartbeat" ? c.heartbeat : c.events;
    });
    const size_t before = server.requestCount();
    ProcessOptions po;
    po.args = {AGENT_BINARY, "-check", "-config", config, "-state", dir.file("state.json")};
    auto [agent, err] = Process::Start(po);
    ASSERT_FALSE(err) << err.message();
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running: " << agent->output();
    EXPECT_EQ(status->code, c.exitStatus) << agent->output();
    const std::vector<std::string> lines = agent->lines();
    ASSERT_GE(lines.size(), c.lines.size()) << agent->output();
    EXPECT_EQ(
        std::vector<std::string>(lines.end() - static_cast<ptrdiff_t>(c.lines.size()), lines.end()),
        c.lines)
        << agent->output();
    EXPECT_EQ(server.requestCount(), before + 2);
  }
}

// The trial save writes what a save would and syncs it: a file system that takes no more
// bytes fails the check, as it would fail the agent's saves. A limit of file size (ulimit -f
// 0, the signal it raises ignored, as a full disk refuses a write) stands in for a full disk
// without privileges.
TEST(Check, TheTrialSaveWritesRealBytes) {
  TestServer server;
  TempDir dir;
  const std::string log = dir.file("filter.log");
  writeFile(log, "");
  const std::string config = dir.file("agent.json");
  writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "k", "agent_id": "fw-01",
        "enable_filterlog": true, "filterlog_path": "{}"}})",
                                server.url(), log));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string state = dir.file("state.json");
  ProcessOptions po;
  po.args = {"/bin/sh", "-c",         "trap '' XFSZ; ulimit -f 0; exec \"$@\"",
             "sh",      AGENT_BINARY, "-check",
             "-config", config,       "-state",
             state};
  auto [agent, err] = Process::Start(po);
  ASSERT_FALSE(err) << err.message();
  std::optional<ExitStatus> status = agent->wait(kWait);
  ASSERT_TRUE(status) << "still running: " << agent->output();
  EXPECT_EQ(status->code, 1) << agent->output();
  EXPECT_EQ(agent->countLines(fmt::format("state {}: cannot be saved: write {}.tmp: file too large",
                                          state, state)),
            1u)
      << agent->output();
  EXPECT_EQ(agent->lines().back(), "check failed");
  EXPECT_FALSE(std::filesystem::exists(state + ".tmp"));
}

// The manual page's example of -check, run as written (its paths moved under a directory of
// the test's, the state directory made as the rc.d script makes it) from a working directory
// that is no fit place for root's state: it checks what the service would use.
TEST(Check, TheManPageExampleWorksAsWritten) {
  const std::string page = readFile(std::string(SOURCE_DIR) + "/packaging/opnsense-agent.8");
  const std::string intro = "Check a configuration, its files and the server without shipping";
  size_t at = page.find(intro);
  ASSERT_NE(at, std::string::npos);
  at = page.find("\n# ", at);
  ASSERT_NE(at, std::string::npos);
  const size_t end = page.find("\n.Ed", at);
  ASSERT_NE(end, std::string::npos);
  std::string command = page.substr(at + 3, end - at - 3);
  command = std::regex_replace(command, std::regex(R"( *\\e\n *)"), " ");
  ASSERT_EQ(command.find('\n'), std::string::npos) << command;

  TestServer server;
  TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(root + "/etc/opnsense-agent");
  std::filesystem::create_directories(root + "/db/opnsense-agent");
  ASSERT_EQ(::chmod((root + "/db/opnsense-agent").c_str(), 0700), 0);
  const std::string log = dir.file("filter.log");
  writeFile(log, "");
  const std::string config = root + "/etc/opnsense-agent/agent.json";
  writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "k", "agent_id": "fw-01",
        "enable_filterlog": true, "filterlog_path": "{}"}})",
                                server.url(), log));
  ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
  const std::string cwd = dir.file("shared");
  std::filesystem::create_directory(cwd);
  ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);

  std::vector<std::string> words;
  std::istringstream in(command);
  for (std::string word; in >> word;) {
    word = std::regex_replace(word, std::regex("^/usr/local/etc/"), root + "/etc/");
    word = std::regex_replace(word, std::regex("^/var/db/"), root + "/db/");
    words.push_back(word);
  }
  ASSERT_FALSE(words.empty());
  ASSERT_EQ(words[0], "opnsense-agent") << command;
  words[0] = AGENT_BINARY;
  ProcessOptions po;
  po.args = words;
  po.cwd = cwd;
  auto [agent, err] = Process::Start(po);
  ASSERT_FALSE(err) << err.message();
  std::optional<ExitStatus> status = agent->wait(kWait);
  ASSERT_TRUE(status) << "still running: " << agent->output();
  EXPECT_EQ(status->code, 0) << command << "\n" << agent->output();
  EXPECT_EQ(agent->lines().back(), "check passed") << agent->output();
}

}  // namespace
}  // namespace agent::testing
