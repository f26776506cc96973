// What the agent prints comes partly from outside: server_url (which may carry a token as
// its user part or fragment), the configured key and id, and the server's reason phrase.
// None of it may reach the log, -check or the status as it is: a secret must not be shown,
// and a CR, LF or ESC sequence must not forge or hide a line.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::testing {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Answers every request on 127.0.0.1 with the raw status line given, which no HTTP library
// would send, and closes the connection.
class RawAnswerServer {
 public:
  // Binds port 0 so that the kernel picks a free port, then reads that port back with getsockname.
  // On failure the constructor only records the test failure: port_ stays 0 and no thread runs, a
  // state the destructor copes with.
  explicit RawAnswerServer(std::string statusLine) : statusLine_(std::move(statusLine)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and port_ is set, because serve() uses the members
    // from its own thread.
    thread_ = std::thread([this] { serve(); });
  }
  // The thread is joined before the socket is closed, so serve() never polls or accepts on a
  // closed descriptor. A constructor that gave up early leaves nothing to join.
  ~RawAnswerServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  // Serves one connection at a time: waits for a client, reads its request, writes the fixed
  // answer and closes.
  void serve() {
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets the loop look at stop_ again when no client comes; a
      // blocking accept would hang the destructor's join.
      if (::poll(&ready, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      // The request is read whole (its headers, then as many bytes as Content-Length
      // says): a close with unread bytes would reset the connection before the answer.
      std::string request;
      char buf[4096];
      // Unknown until the blank line after the headers has been read; as npos is the largest
      // size_t, the loop goes on reading until then.
      size_t want = std::string::npos;
      while (request.size() < want) {
        pollfd in{conn, POLLIN, 0};
        // A client silent for a second ends the reading, and it is answered all the same.
        if (::poll(&in, 1, 1000) <= 0) break;
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
        const size_t end = request.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          std::string headers = request.substr(0, end);
          // Header names are case-insensitive, so a lowered copy is searched.
          for (char& c : headers)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          const size_t at = headers.find("\r\ncontent-length:");
          // The 4 is the blank line's CRLFCRLF and 17 the length of the searched text. With the
          // headers ending at byte 120 and a Content-Length of 50, want is 174. Without that
          // header the request ends at the blank line.
          want = end + 4 + (at == std::string::npos ? 0 : std::stoul(headers.substr(at + 17)));
        }
      }
      std::string answer =
          "HTTP/1.1 " + statusLine_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] ssize_t written = ::write(conn, answer.data(), answer.size());
      ::close(conn);
    }
  }

  std::string statusLine_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the test's thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Starts the built agent with the arguments given. A failed start is recorded here, and callers
// still assert the pointer before using it.
std::unique_ptr<Process> run(const std::vector<std::string>& args) {
  ProcessOptions po;
  po.args = {AGENT_BINARY};
  po.args.insert(po.args.end(), args.begin(), args.end());
  auto [process, err] = Process::Start(po);
  EXPECT_FALSE(err) << err.message();
  return std::move(process);
}

TEST(HostileText, SecretsInTheUrlAndTheServersTextAreNeverPrintedAsTheyAre) {
  // 26 bytes stand before the run of As, which makes 3026 in all. Cut at 200 bytes, the text keeps
  // 174 As and is followed by "... (3026 bytes)".
  const std::string status = "503 \x1b]0;pwned\x07\x1b[2J\rforged " + std::string(3000, 'A');
  RawAnswerServer server(status);
  TempDir dir;
  const std::string log = dir.file("filter.log");
  writeFile(log, "");
  const std::string config = dir.file("agent.json");
  writeFile(config,
            fmt::format(R"({{"server_url": "http://TOKEN@127.0.0.1:{}/#FRAGMENT", "api_key": "k",
        "agent_id": "fw-01", "enable_filterlog": true, "filterlog_path": "{}",
        "batch_interval_seconds": 1}})",
                        server.port(), log));
  ::chmod(config.c_str(), 0600);
  // Both the user part and the fragment are masked, while host and port stay readable.
  const std::string shownUrl = fmt::format("http://xxxxx@127.0.0.1:{}/#xxxxx", server.port());
  // The first 200 bytes, escaped, and the length of the whole.
  const std::string shownReason = "503 \\x1b]0;pwned\\x07\\x1b[2J\\x0dforged " +
                                  std::string(200 - 26, 'A') +
                                  fmt::format("... ({} bytes)", status.size());
  // Looks for the raw control bytes, which the escaped form lacks: "\x1b" is printed as four plain
  // characters. A run of 200 As would mean the text was not cut, since the shown form holds only
  // 174.
  auto expectNothingRaw = [](const std::string& output) {
    for (const std::string& raw :
         {std::string("TOKEN"), std::string("FRAGMENT"), std::string("\x1b"), std::string("\a"),
          std::string("\r"), std::string(200, 'A')}) {
      EXPECT_EQ(output.find(raw), std::string::npos) << raw << " in\n" << output;
    }
  };

  // The check sends a heartbeat, gets the 503 and must exit with 1, quoting the answer in its
  // escaped form.
  auto check = run({"-check", "-config", config, "-state", dir.file("state.json")});
  ASSERT_TRUE(check);
  std::optional<ExitStatus> checked = check->wait(kWait);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->code, 1) << check->output();
  EXPECT_EQ(check->countLines(fmt::format("server {}: the server refused the heartbeat: "
                                          "/v1/heartbeat: server returned {}",
                                          shownUrl, shownReason)),
            1u)
      << check->output();
  expectNothingRaw(check->output());

  // A saved offset of 0 has the log read from its start; with no saved position the agent would
  // begin at the log's end and could miss lines written right after its start line.
  writeFile(dir.file("state.json"), "{\"filterlog_offset\": 0, \"suricata_offset\": -1}\n");
  auto agent = run({"-config", config, "-state", dir.file("state.json")});
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("opnsense-agent started", kWait)) << agent->output();
  writeFile(log, numberedFilterLogLines(0, 3), true);
  ASSERT_TRUE(agent->waitForLine("send failed (3 events)", kWait)) << agent->output();
  // The signal makes the running agent print its status, which repeats the last delivery failure.
  ASSERT_FALSE(agent->signal(SIGUSR1));
  ASSERT_TRUE(agent->waitForLine("status delivery: ", kWait)) << agent->output();
  // Counts the lines that quote the server, so that the loop cannot pass by finding none.
  size_t shown = 0;
  for (const std::string& line : agent->lines()) {
    if (line.find("server returned") == std::string::npos) continue;
    // The status's delivery line goes on with the heartbeats' figures after the text.
    EXPECT_TRUE(line.ends_with("/v1/events: server returned " + shownReason) ||
                line.ends_with("/v1/heartbeat: server returned " + shownReason) ||
                line.find("/v1/events: server returned " + shownReason + "; heartbeats: ") !=
                    std::string::npos)
        << line;
    ++shown;
  }
  EXPECT_GE(shown, 2u) << agent->output();  // the send failed line and the status at least
  // The bracketed pattern matches one literal backslash, so this asks for the escaped text, not
  // for an ESC byte.
  EXPECT_EQ(agent->countLines(std::regex("status delivery: .*, last failure .*: /v1/events: "
                                         "server returned 503 [\\\\]x1b")),
            1u)
      << agent->output();
  // Stopped first, so that the last search also covers what is printed during shutdown.
  agent->stop();
  expectNothingRaw(agent->output());
}

// Both a check and a normal start must refuse such a value with exit code 1 and name the byte's
// position instead of printing the value.
TEST(HostileText, ControlCharactersInTheKeyOrTheIdAreAConfigError) {
  TempDir dir;
  const std::string config = dir.file("agent.json");
  struct Case {
    std::string members;  // JSON text
    std::string error;
    std::string secret;  // never printed
  };
  // The raw strings leave \r and \n as JSON escapes, which become control characters only when the
  // agent parses them. Positions count from 0: SECRET fills bytes 0 to 5, so the CR is byte 6, and
  // in the id the LF follows "fw" at byte 2.
  const Case cases[] = {
      {R"("api_key": "SECRET\r\nX-Forged: 1", "agent_id": "fw-01")",
       "api_key holds a control character (byte 6 is 0x0d); remove it", "SECRET"},
      {R"("api_key": "k", "agent_id": "fw\n2026/12/16 00:00:00 FORGED")",
       "agent_id holds a control character (byte 2 is 0x0a); remove it", "FORGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    // The members go in as an argument, so format does not interpret their text.
    writeFile(config, fmt::format(R"({{"server_url": "http://127.0.0.1:9", {},
        "enable_filterlog": true, "filterlog_path": "{}"}})",
                                  c.members, dir.file("filter.log")));
    ::chmod(config.c_str(), 0600);
    const std::string line = fmt::format("config error: config {}: {}", config, c.error);
    for (bool check : {true, false}) {
      SCOPED_TRACE(check ? "-check" : "start");
      std::vector<std::string> args = {"-config", config, "-state", dir.file("state.json")};
      if (check) args.insert(args.begin(), "-check");
      auto agent = run(args);
      ASSERT_TRUE(agent);
      std::optional<ExitStatus> status = agent->wait(kWait);
      ASSERT_TRUE(status);
      EXPECT_EQ(status->code, 1) << agent->output();
      // Matching the whole expected line once also shows that the LF in the value did not split
      // it.
      EXPECT_EQ(agent->countLines(line), 1u) << agent->output();
      EXPECT_EQ(agent->output().find(c.secret), std::string::npos) << agent->output();
    }
  }
}

}  // namespace
}  // namespace agent::testing
