// An answer whose body crawls and has no length: a server of the test's own answers each
// batch 200 at once, chunked, then sends a 20-byte body one byte a second, past the agent's
// 15-second time limit. The status and headers are the answer: every batch counts as
// accepted when they come and leaves its transfer slot then, so ten batches behind a few
// slots are all taken within seconds; none is sent again, nothing fails.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_checks.h"
#include "support/agent_setup.h"
#include "support/numbered_lines.h"
#include "support/process.h"
#include "support/sink_process.h"

namespace agent::testing {
namespace {

using namespace std::chrono_literals;

// Takes every post; each batch's answer is chunked and trickles a byte a second.
class TricklingServer {
 public:
  TricklingServer() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Post("/v1/heartbeat", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    server_.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      note(req.body);
      res.status = 200;
      res.set_chunked_content_provider("application/json",
                                       [this](size_t offset, httplib::DataSink& out) {
                                         if (offset >= 20) {
                                           out.done();
                                           return true;
                                         }
                                         std::unique_lock lock(mu_);
                                         if (offset > 0)
                                           cv_.wait_for(lock, 1s, [&] { return stopping_; });
                                         if (stopping_) return false;
                                         lock.unlock();
                                         return out.write(offset == 0 ? "{" : " ", 1);
                                       });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TricklingServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // How many times each numbered line has come.
  std::map<int64_t, int> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void note(const std::string& body) {
    static const std::regex kNumber("lbl([0-9]+)");
    std::lock_guard lock(mu_);
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kNumber);
         it != std::sregex_iterator(); ++it) {
      ++received_[std::stoll((*it)[1].str())];
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::map<int64_t, int> received_;
};

TEST(SlowChunkedAnswer, A200WhoseChunkedBodyTricklesFreesItsSlotAtTheHeaders) {
  TricklingServer server;
  auto sink = startSink({});  // for the configuration's key only
  ASSERT_TRUE(sink);
  AgentSetup setup(*sink, {.binary = AGENT_BINARY,
                           .batchSize = 10,
                           .batchIntervalSeconds = 1,
                           .serverUrl = server.url()});
  constexpr int64_t kLines = 100;  // ten batches, more than the first transfers' slots
  writeFile(setup.log, numberedFilterLogLines(0, kLines));
  auto agent = setup.start();
  ASSERT_TRUE(agent);
  // Accepted at the headers: held to the body's end, or the time limit, they would take
  // fifteen seconds for each round of slots.
  waitForSavedEnd(setup.state, setup.log, 10s);
  // Past the time limit of the first answers, and of their retries had there been any.
  std::this_thread::sleep_for(20s);
  const std::map<int64_t, int> received = server.received();
  EXPECT_EQ(received.size(), static_cast<size_t>(kLines));
  for (const auto& [seq, times] : received) EXPECT_EQ(times, 1) << "line " << seq;
  EXPECT_EQ(agent->countLines("send failed"), 0u) << agent->output();
  expectCleanStop(*agent);
}

}  // namespace
}  // namespace agent::testing
