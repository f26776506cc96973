// The batcher end to end: events through SubmitOrGiveUp, the loop and the sender to a local HTTP
// server, on this process's own threads.
//
// BM_Outage runs first, while the process is still small: the server refuses every batch
// and a source submits at full speed for a while (BATCHER_BENCH_OUTAGE_SECONDS, 20 by
// default); the peak resident size shows that held memory stays bounded. BM_Throughput
// counts events a second from the first submit until the server has accepted the last.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/logger.h"
#include "common/delivery/delivery_tracker.h"
#include "common/pipeline/batcher.h"

namespace {

using namespace std::chrono_literals;

// A minimal HTTP/1.1 server on 127.0.0.1: answers every request with one status, at once,
// keeping connections open; one thread per connection. Just enough for libcurl.
class Sink {
 public:
  explicit Sink(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Sink() {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  void setStatus(int status) { status_ = status; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits until fd is readable or the sink stops; false when stopping.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (readable(listener_)) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      size_t headerEnd = in.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        size_t need = headerEnd + 4 + contentLength(std::string_view(in).substr(0, headerEnd));
        if (in.size() >= need) {
          in.erase(0, need);
          std::string answer = status_ < 300 ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                             : "HTTP/1.1 503 Service Unavailable\r\n"
                                               "Content-Length: 0\r\n\r\n";
          if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
          continue;
        }
      }
      if (!readable(fd)) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  static size_t contentLength(std::string_view head) {
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string_view line = head.substr(at, eol == std::string_view::npos ? eol : eol - at);
      if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
        return std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
      }
      if (eol == std::string_view::npos) break;
      at = eol + 2;
    }
    return 0;
  }

  std::atomic<int> status_;
  std::atomic<bool> stopping_{false};
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, before it is joined
};

// A filter log event of the usual size (about 600 bytes of JSON).
agent::Event prototype() {
  agent::Event e = agent::NewEvent("OPNsenseFilter", "filterlog");
  e.SetAgent("site-7", "opnsense", "fw1.example.net");
  e.Set("rulenr", int64_t{77});
  e.Set("subrulenr", "");
  e.Set("anchorname", "");
  e.Set("label", "02f4bab031b57d1e30553ce08e0ec131");
  e.Set("interface", "igb0");
  e.Set("reason", "match");
  e.Set("action", "block");
  e.Set("dir", "in");
  e.Set("ipversion", int64_t{4});
  e.Set("tos", "0x0");
  e.Set("ttl", int64_t{243});
  e.Set("id", int64_t{54321});
  e.Set("offset", int64_t{0});
  e.Set("flags", "DF");
  e.Set("protonum", int64_t{6});
  e.Set("protoname", "tcp");
  e.Set("length", int64_t{44});
  e.Set("src_ip", "203.0.113.45");
  e.Set("dst_ip", "198.51.100.7");
  e.Set("src_port", int64_t{48512});
  e.Set("dst_port", int64_t{3389});
  e.Set("datalen", int64_t{0});
  e.Set("tcpflags", "S");
  e.Set("seq", int64_t{1234567890});
  e.Set("window", int64_t{1024});
  return e;
}

std::unique_ptr<agent::Batcher> makeBatcher(const Sink& sink, int64_t batchSize,
                                            agent::BatcherOptions options = {}) {
  agent::Config cfg;
  cfg.ServerURL = sink.url();
  cfg.APIKey = "key";
  cfg.AgentID = "site-7";
  cfg.BatchSize = batchSize;
  cfg.BatchIntervalSecs = 5;
  cfg.HeartbeatIntervalSecs = 30;
  auto client = agent::Client::NewClient(cfg, "opnsense");
  if (client.err) std::abort();
  return agent::NewBatcher(std::move(client.value), cfg, options);
}

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux and FreeBSD
}

void BM_Outage(benchmark::State& state) {
  int seconds = 20;
  if (const char* env = std::getenv("BATCHER_BENCH_OUTAGE_SECONDS")) seconds = std::atoi(env);
  const agent::Event proto = prototype();
  std::atomic<int64_t> failures{0};
  agent::Logger::SetSink([&](std::string_view) { ++failures; });  // one per failed attempt
  state.counters["rss_before_MiB"] = peakRssMiB();
  for (auto _ : state) {
    Sink sink(503);
    // Pauses up to 4s instead of 60s, so the recovery at the end is quick; held memory
    // does not depend on them.
    agent::BatcherOptions options;
    options.sender.maxBackoff = 4s;
    auto batcher = makeBatcher(sink, state.range(0), options);
    std::thread loop([&] { batcher->Run(); });
    agent::DeliveryTracker tracker;
    std::atomic<bool> done{false};
    std::atomic<int64_t> submitted{0};
    std::thread source([&] {
      const std::function<bool()> keepWaiting = [] { return true; };  // never stopped
      for (int64_t line = 0; !done; ++line) {
        agent::Event e = proto;
        e.token = tracker.track(line * 200, line * 200 + 200);
        batcher->SubmitOrGiveUp(e, keepWaiting);
        ++submitted;
      }
    });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.counters["peak_rss_MiB"] = peakRssMiB();
    state.counters["events_taken"] = static_cast<double>(submitted.load());
    state.counters["failed_attempts"] = static_cast<double>(failures.load());
    // The source waits in SubmitOrGiveUp at the bound: the server recovers, the source ends.
    done = true;
    sink.setStatus(200);
    source.join();
    batcher->Stop();
    loop.join();
    batcher.reset();  // drops what the queue still held
  }
  agent::Logger::SetSink({});
}
BENCHMARK(BM_Outage)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Throughput(benchmark::State& state) {
  constexpr int64_t kEvents = 200'000;
  const agent::Event proto = prototype();
  Sink sink(200);
  for (auto _ : state) {
    auto batcher = makeBatcher(sink, state.range(0));
    agent::DeliveryTracker tracker;
    std::thread loop([&] { batcher->Run(); });
    const std::function<bool()> keepWaiting = [] { return true; };  // never stopped
    for (int64_t line = 0; line < kEvents; ++line) {
      agent::Event e = proto;
      e.token = tracker.track(line * 200, line * 200 + 200);
      batcher->SubmitOrGiveUp(e, keepWaiting);
    }
    // Whole batches only, so every event goes by count; accepted means acknowledged.
    agent::StopSignal never;
    tracker.waitIdle(never, 1ms);
    batcher->Stop();
    loop.join();
    batcher.reset();
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_Throughput)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
