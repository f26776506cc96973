// Which names a server certificate must hold, as the built agent (libcurl with OpenSSL) holds
// it to them, seen through -check against a server whose certificate is made for the case:
// a subject alternative name of the URL's kind (DNS or IP) decides and the common name is
// then never looked at; a certificate without any such name is taken by its common name.
// A refusal names curl's own reason, not a generic one.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

TEST(TlsNames, TheSubjectAltNamesDecideAndTheCommonNameOnlyWithoutThem) {
  struct Case {
    std::string name;
    ServerNames names;
    std::string host;     // in server_url
    std::string refusal;  // curl's reason; empty: accepted
  };
  const Case cases[] = {
      {"an IP name for an IP", {"agent server", "IP:127.0.0.1"}, "127.0.0.1", ""},
      {"a DNS name for a host", {"agent server", "DNS:localhost"}, "localhost", ""},
      {"only an IP name, the URL names a host",
       {"agent server", "IP:127.0.0.1"},
       "localhost",
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"only a DNS name, the URL names an IP",
       {"agent server", "DNS:localhost"},
       "127.0.0.1",
       "SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      // The common name is not looked at once alternative names are there.
      {"a matching common name beside alternative names that do not match",
       {"localhost", "IP:127.0.0.1"},
       "localhost",
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
      {"no alternative name, a matching common name", {"localhost", ""}, "localhost", ""},
      {"no alternative name, a common name that does not match",
       {"other.example", ""},
       "localhost",
       "SSL: certificate subject name 'other.example' does not match target host name "
       "'localhost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const TestPki pki = makeTestPki(dir.path().string(), c.names);
    TestServer server({.certFile = pki.serverCert, .keyFile = pki.serverKey});
    const std::string url = fmt::format("https://{}:{}", c.host, server.port());
    const std::string log = dir.file("filter.log");
    writeFile(log, "");
    const std::string config = dir.file("agent.json");
    writeFile(config, fmt::format(R"({{"server_url": "{}", "api_key": "k", "agent_id": "fw-01",
        "ca_cert_path": "{}", "enable_filterlog": true, "filterlog_path": "{}"}})",
                                  url, pki.caCert, log));
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);

    ProcessOptions po;
    po.args = {AGENT_BINARY, "-check", "-config", config, "-state", dir.file("state.json")};
    auto [agent, err] = Process::Start(po);
    ASSERT_FALSE(err) << err.message();
    std::optional<ExitStatus> status = agent->wait(kWait);
    ASSERT_TRUE(status) << "still running: " << agent->output();
    const std::vector<std::string> lines = agent->lines();
    auto count = [&lines](const std::string& line) {
      return std::count(lines.begin(), lines.end(), line);
    };
    if (c.refusal.empty()) {
      EXPECT_EQ(status->code, 0) << agent->output();
      EXPECT_EQ(count("server " + url + ": heartbeat accepted (200 OK)"), 1) << agent->output();
      continue;
    }
    EXPECT_EQ(status->code, 1) << agent->output();
    // The reason is curl's, in the words an operator can act on; OpenSSL's verification of
    // the chain passed, so no generic word of its own comes before it.
    const std::string heartbeatLine = fmt::format(
        "server {}: TLS verification failed: the server's certificate was refused; its subject "
        "is O = Agent tests, CN = {}, its issuer O = Agent tests, CN = Agent Test CA (check "
        "ca_cert_path, and that server_url names a host the certificate is for): Post "
        "\"{}/v1/heartbeat\": {}",
        url, c.names.commonName, url, c.refusal);
    EXPECT_EQ(count(heartbeatLine), 1) << agent->output();
    EXPECT_EQ(agent->countLines(std::regex("unspecified")), 0u) << agent->output();
  }
}

}  // namespace
}  // namespace agent::testing
