// A long server outage, with the real agent and the real sink on loopback: while the sink
// refuses every batch, lines keep arriving; the agent's memory and thread count must stay
// bounded (unread lines wait on disk, not in memory), and once the sink accepts again every
// line must arrive. Also across a restart in the middle of the outage.
//
// The suite's name ends in "Long" so that quick runs can leave it out. Resident memory and
// threads are read from /proc (Linux); elsewhere the memory test is skipped.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "opnsense/state.h"
#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define AGENT_TEST_SANITIZED 1
#endif
#endif

namespace agent::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

#ifdef AGENT_TEST_SANITIZED
// Sanitizer runtimes keep shadow memory and threads of their own: only delivery is checked.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kMaxRss = 32 * kMiB;
// Allocators settle in steps; growth beyond this from the middle of the outage to its end
// would be memory held per unsent line.
constexpr int64_t kGrowthMargin = 2 * kMiB;
constexpr int kMaxThreads = 8;
// Once the sink accepts, each held batch first sits out the rest of its retry pause: pauses
// double from 1 s, so after a 25 s outage that is at most 16 s more (never more than 60 s).
constexpr auto kDeliveryTimeout = seconds(120);

// One sample of /proc/<pid>/status.
struct Usage {
  Clock::time_point at;
  int64_t rssBytes = 0;
  int threads = 0;
};

std::optional<Usage> readUsage(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return std::nullopt;
  Usage u;
  u.at = Clock::now();
  bool rss = false;
  bool threads = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) {
      u.rssBytes = std::stoll(line.substr(6)) * 1024;  // "VmRSS:    1234 kB"
      rss = true;
    } else if (line.rfind("Threads:", 0) == 0) {
      u.threads = std::stoi(line.substr(8));
      threads = true;
    }
  }
  if (!rss || !threads) return std::nullopt;
  return u;
}

// Samples a process's memory and threads ten times a second until destroyed.
class UsageSampler {
 public:
  explicit UsageSampler(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto u = readUsage(pid)) {
              std::lock_guard lock(mu_);
              samples_.push_back(*u);
            }
            std::this_thread::sleep_for(milliseconds(100));
          }
        }) {}

  std::vector<Usage> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Usage> samples_;
  std::jthread thread_;  // last: stopped before the samples go
};

struct Peak {
  int64_t rssBytes = 0;
  int threads = 0;
};

Peak peakOf(const std::vector<Usage>& samples, Clock::time_point from, Clock::time_point to) {
  Peak p;
  for (const Usage& u : samples) {
    if (u.at < from || u.at >= to) continue;
    p.rssBytes = std::max(p.rssBytes, u.rssBytes);
    p.threads = std::max(p.threads, u.threads);
  }
  return p;
}

double mib(int64_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kMiB);
}

// Appends lines [from, to) to the file evenly over `duration`, in small whole-line writes.
void appendSteadily(const std::string& path, int64_t from, int64_t to, Clock::duration duration,
                    std::stop_token stop) {
  constexpr auto kStep = milliseconds(20);
  const auto start = Clock::now();
  const double perStep = static_cast<double>(to - from) * kStep / duration;
  std::ofstream out(path, std::ios::binary | std::ios::app);
  int64_t next = from;
  for (int64_t step = 1; next < to && !stop.stop_requested(); ++step) {
    const int64_t until = std::min(to, from + static_cast<int64_t>(perStep * step));
    out << numberedFilterLogLines(next, until);
    out.flush();
    next = until;
    std::this_thread::sleep_until(start + kStep * step);
  }
}

std::unique_ptr<SinkProcess> startRefusingSink() {
  SinkOptions options;
  options.extraArgs = {"--refuse", "503"};
  auto [sink, err] = SinkProcess::Start(std::move(options));
  EXPECT_FALSE(err) << err.message();
  return std::move(sink);
}

bool procAvailable() {
  return readUsage(::getpid()).has_value();
}

TEST(OutageSoakLong, MemoryStaysFlatWhileRefusedAndEveryLineArrivesAfter) {
  if (!procAvailable()) GTEST_SKIP() << "needs /proc/<pid>/status";
  constexpr int64_t kLines = 300000;
  constexpr auto kWriting = seconds(20);
  constexpr auto kOutage = seconds(25);

  auto sink = startRefusingSink();
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  const auto outageStart = Clock::now();
  UsageSampler sampler(agent->pid());
  {
    std::jthread writer(
        [&](std::stop_token stop) { appendSteadily(setup.log, 0, kLines, kWriting, stop); });
    std::this_thread::sleep_until(outageStart + kOutage);
  }
  const auto outageEnd = Clock::now();
  ASSERT_TRUE(agent->running()) << agent->output();
  EXPECT_GT(agent->countLines("send failed ("), 0u) << "the outage did not reach the agent";
  ASSERT_FALSE(sink->accept());

  DeliveredSequences delivered(sink->outPath(), kLines);
  const bool all = delivered.waitForAll(kDeliveryTimeout);
  const auto deliveredAt = Clock::now();
  EXPECT_TRUE(all) << delivered.describeMissing(kLines);
  EXPECT_EQ(delivered.unnumbered(), 0);

  const std::vector<Usage> samples = sampler.samples();
  const auto third = (outageEnd - outageStart) / 3;
  const Peak middle = peakOf(samples, outageStart + third, outageStart + 2 * third);
  const Peak last = peakOf(samples, outageStart + 2 * third, outageEnd);
  const Peak outage = peakOf(samples, outageStart, outageEnd);
  const Peak overall = peakOf(samples, outageStart, Clock::now());
  const std::string figures = fmt::format(
      "peak RSS {:.1f} MiB (outage: middle third {:.1f}, last third {:.1f}; delivery "
      "included {:.1f}), peak threads {}, {} lines delivered in {:.1f} s after the outage, "
      "{} events received",
      mib(outage.rssBytes), mib(middle.rssBytes), mib(last.rssBytes), mib(overall.rssBytes),
      overall.threads, delivered.distinct(),
      std::chrono::duration<double>(deliveredAt - outageEnd).count(), delivered.events());
  std::cout << figures << "\n";
  RecordProperty("figures", figures);

  ASSERT_GT(middle.rssBytes, 0) << "no samples";
  if (kCheckMemory) {
    EXPECT_LT(overall.rssBytes, kMaxRss) << figures;
    EXPECT_LE(last.rssBytes, middle.rssBytes + kGrowthMargin) << figures;
    EXPECT_LE(overall.threads, kMaxThreads) << figures;
  }
  expectCleanStop(*agent);
}

// Two restarts while the sink refuses: one after the agent has read its whole log, one while
// it waits in Submit with most of the log unread. Nothing was accepted, so the saved offset
// must stay at the start, and once the sink accepts every line arrives.
TEST(OutageSoakLong, RestartsDuringTheOutageLoseNothing) {
  constexpr int64_t kFirst = 3000;    // fewer than the agent holds: all read, none accepted
  constexpr int64_t kSecond = 20000;  // more than it holds: it waits in Submit
  constexpr int64_t kThird = 10000;
  constexpr int64_t kLines = kFirst + kSecond + kThird;

  auto sink = startRefusingSink();
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY});
  struct Phase {
    int64_t from, to;
    size_t refusals;  // batches the sink is to refuse before the stop
  };
  for (const Phase& phase : {Phase{0, kFirst, 8}, Phase{kFirst, kFirst + kSecond, 8}}) {
    SCOPED_TRACE(fmt::format("lines {}-{}", phase.from, phase.to - 1));
    writeFile(setup.log, numberedFilterLogLines(phase.from, phase.to), true);
    const uint64_t before = sink->stat("refused").value;
    auto agent = setup.start();
    ASSERT_TRUE(agent);
    // A run of failures is logged once: the sink counts the refusals.
    ASSERT_TRUE(waitUntil([&] { return sink->stat("refused").value >= before + phase.refusals; },
                          seconds(30)))
        << agent->output();
    std::this_thread::sleep_for(milliseconds(1500));  // a tick saves the offset once more
    expectCleanStop(*agent);
    EXPECT_EQ(loadState(setup.state).filterLog.offset, 0);
  }

  writeFile(setup.log, numberedFilterLogLines(kFirst + kSecond, kLines), true);
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->waitForLine("send failed (", seconds(30))) << agent->output();
  ASSERT_FALSE(sink->accept());

  DeliveredSequences delivered(sink->outPath(), kLines);
  EXPECT_TRUE(delivered.waitForAll(kDeliveryTimeout)) << delivered.describeMissing(kLines);
  EXPECT_EQ(delivered.unnumbered(), 0);
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
