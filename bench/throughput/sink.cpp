/*
 * Starts the sink process and reads its counters over loopback HTTP. startSink launches it on a
 * port the kernel picks and learns the number from the sink's log; events and wireBytes then each
 * make a new request to that port and pull one number out of the answer. Failures while polling
 * come back as nullopt, while a failed start ends the program.
 */
#include "throughput/sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace agent::bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One plain HTTP/1.1 request on a fresh connection; the whole answer, or "" on failure.
std::string httpGet(int port, std::string_view target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Connection: close\r\n\r\n",
        target, port, kApiKey);
    // The request is short enough to go out in one send; a partial send is treated as a failure
    // and gives an empty answer.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      // Reads until the peer closes, which is why the request asks for Connection: close; no
      // length header is parsed. The 5 s limit applies to each wait, not to the whole answer.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

// A plain text search, not a JSON parser: the digits must follow the colon directly. "events":120,
// gives 120, but a space before the number gives nullopt, because from_chars skips no whitespace.
// The opening quote in the pattern keeps a longer key that ends in the same word from matching. A
// number too large for int64_t also gives nullopt.
std::optional<int64_t> jsonCount(std::string_view text, std::string_view key) {
  std::string quoted = fmt::format("\"{}\":", key);
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + quoted.size();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> Sink::events() const {
  return jsonCount(httpGet(port, "/control/stats"), "events");
}

std::optional<int64_t> Sink::wireBytes() const {
  return jsonCount(httpGet(port, "/control/stats"), "wire_bytes");
}

Sink startSink(const Options& o, const WorkDir& dir, const std::string& tag,
               const std::string& mode) {
  Sink s;
  s.outPath = dir.file(tag + "-events.jsonl");
  std::string log = dir.file(tag + "-sink.log");
  std::vector<std::string> args = {
      o.sink,  "--listen", "127.0.0.1:0", "--api-key", std::string(kApiKey),
      "--out", s.outPath,  "--quiet"};
  if (slowSink(mode)) args.insert(args.end(), {"--delay-ms", std::to_string(kSlowAnswerMs)});
  s.process = Child::spawn(args, log);
  // The first line names the port.
  Clock::time_point deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::string text = readFile(log);
    size_t nl = text.find('\n');
    size_t colon = text.rfind(':', nl);
    if (nl != std::string::npos && colon != std::string::npos &&
        text.starts_with("listening on http://")) {
      s.port = std::atoi(text.c_str() + colon + 1);
      return s;
    }
    // A sink that has already exited will not print its port, so the rest of the 10 s is not
    // waited out.
    if (!s.process.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  fmt::print(stderr, "e2e_throughput: the sink did not start; its output:\n{}\n", readFile(log));
  std::exit(1);
}

}  // namespace agent::bench
