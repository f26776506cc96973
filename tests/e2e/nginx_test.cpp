// The agent behind a real nginx with TLS in front of the ingest sink, where nginx's own
// body limit (client_max_body_size) is what refuses: a limit below one event loses
// nothing, the status shows the failure, and once the limit is raised (nginx reloaded)
// every event arrives. nginx runs from the test with a configuration of its own, on
// loopback ports, and is stopped by its pid; without nginx the test is skipped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

using std::chrono::seconds;

constexpr auto kWait = seconds(30);

std::string findNginx() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// A loopback port free a moment ago: nginx cannot be told to pick one itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// nginx in the foreground, TLS on a loopback port, proxying to the sink over keep-alive
// connections, with everything it writes in a directory of its own.
class Nginx {
 public:
  Nginx(std::string binary, const TestPki& pki, int sinkPort)
      : binary_(std::move(binary)), pki_(pki), sinkPort_(sinkPort) {}
  ~Nginx() {
    if (process_) process_->stop();
  }

  // Starts nginx with this body limit; a few tries, in case another took the port meanwhile.
  bool start(const std::string& maxBodySize) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = freePort();
      writeConfig(maxBodySize);
      ProcessOptions po;
      po.args = {binary_, "-p", dir_.path().string(), "-c", conf_, "-e", dir_.file("error.log")};
      auto [p, err] = Process::Start(po);
      if (err) return false;
      process_ = std::move(p);
      if (waitUntil([&] { return std::filesystem::exists(pidFile_) && listening(); },
                    std::chrono::seconds(5))) {
        return true;
      }
      process_->stop();
      process_.reset();
    }
    return false;
  }

  // A new limit, taken on by a reload (SIGHUP to the master, by its pid).
  bool reload(const std::string& maxBodySize) {
    writeConfig(maxBodySize);
    const std::string errorLog = dir_.file("error.log");
    if (!process_ || process_->signal(SIGHUP)) return false;
    // A reload starts a new worker; the old one ends once its requests are done.
    return waitUntil([&] { return count(readFile(errorLog), "start worker process ") >= 2; },
                     std::chrono::seconds(10));
  }

  std::string url() const { return fmt::format("https://127.0.0.1:{}", port_); }
  std::string errors() { return readFile(dir_.file("error.log")); }

 private:
  bool listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  void writeConfig(const std::string& maxBodySize) {
    const std::string d = dir_.path().string();
    writeFile(conf_, fmt::format(R"(daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  upstream sink {{
    server 127.0.0.1:{sink};
    keepalive 8;
  }}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    client_max_body_size {limit};
    location / {{
      proxy_pass http://sink;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
)",
                                 fmt::arg("d", d), fmt::arg("sink", sinkPort_),
                                 fmt::arg("port", port_), fmt::arg("cert", pki_.serverCert),
                                 fmt::arg("key", pki_.serverKey), fmt::arg("limit", maxBodySize)));
  }

  std::string binary_;
  TestPki pki_;
  int sinkPort_;
  TempDir dir_;
  const std::string conf_ = dir_.file("nginx.conf");
  const std::string pidFile_ = dir_.file("nginx.pid");
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST(Nginx, BodyLimitBelowOneEventLosesNothingAndShowsTheFailure) {
  const std::string binary = findNginx();
  if (binary.empty()) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
  TempDir certs;
  const TestPki pki = makeTestPki(certs.path().string());
  auto sink = startSink({});
  ASSERT_TRUE(sink);
  Nginx nginx(binary, pki, sink->port());
  ASSERT_TRUE(nginx.start("512")) << nginx.errors();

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
  ASSERT_TRUE(agent->waitForLine("send failed (1 events), retrying in 2s: " + refused, kWait))
      << agent->output() << nginx.errors();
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
  ASSERT_TRUE(nginx.reload("64k")) << nginx.errors();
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
