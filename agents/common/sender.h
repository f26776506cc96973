// Sender: posts batches and heartbeats on one thread of its own that drives libcurl's multi
// interface, so that any number of requests are under way without a thread each.
//
// A batch is retried until the server accepts it, pausing by Backoff between attempts and
// logging one line per failed attempt; once accepted, its events are acknowledged to their
// delivery trackers. At most maxTransfers batches are posted at once; the others wait for
// a slot or for their retry. Heartbeats never wait for a slot: each starts at once, is tried
// once, and a failure is logged and dropped. Nothing here bounds the batches held: the
// caller looks at hasRoom() before handing over another one. Bounding their bytes too keeps
// a large batch_size from multiplying the memory held.
//
// The destructor stops the thread and drops whatever was not accepted (its events stay
// pending in their trackers). Trackers must outlive the sender.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/client.h"
#include "common/delivery_token.h"
#include "common/error.h"

namespace agent {

// A batch as it is held until accepted: its JSON body, written once, and the tokens of its
// events (the events themselves are gone).
struct Batch {
  std::string body;
  std::vector<DeliveryToken> tokens;
  size_t events = 0;
};

// Where the batcher's loop hands its work; the Sender in the agent, a recorder in tests.
class BatchOutlet {
 public:
  virtual ~BatchOutlet() = default;
  // Whether one more batch may be handed over without passing the bound of held batches.
  virtual bool hasRoom() const = 0;
  virtual void sendBatch(Batch batch) = 0;
  virtual void sendHeartbeat() = 0;
};

// "send failed (100 events), retrying in 1s: <error>"
std::string sendFailedMessage(size_t events, std::chrono::nanoseconds pause, const Error& err);
// "heartbeat failed: <error>"
std::string heartbeatFailedMessage(const Error& err);

struct SenderOptions {
  size_t maxTransfers = 4;                // batches posted at the same time
  size_t maxHeldBatches = 16;             // hasRoom() is false at this many held batches ...
  size_t maxHeldBytes = size_t{2} << 20;  // ... or once their bodies take this many bytes
  std::chrono::nanoseconds firstBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
};

class Sender final : public BatchOutlet {
 public:
  // onRoom runs on the sender's thread each time an accepted batch leaves room.
  Sender(std::shared_ptr<const Client> client, SenderOptions options,
         std::function<void()> onRoom = {});
  ~Sender() override;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool hasRoom() const override {
    return held() < options_.maxHeldBatches &&
           heldBytes_.load(std::memory_order_acquire) < options_.maxHeldBytes;
  }
  // Any thread; returns at once.
  void sendBatch(Batch batch) override;
  void sendHeartbeat() override;

  // Batches handed over and not yet accepted.
  size_t held() const { return held_.load(std::memory_order_acquire); }

 private:
  struct Job;

  void run();
  void takeInbox(std::vector<std::unique_ptr<Job>>& jobs, bool& stopping);
  void start(Job& job);
  void finished(Job& job, CURLcode result);
  int pollTimeoutMs(const std::vector<std::unique_ptr<Job>>& jobs) const;
  size_t activeBatches(const std::vector<std::unique_ptr<Job>>& jobs) const;

  std::shared_ptr<const Client> client_;
  SenderOptions options_;
  std::function<void()> onRoom_;
  CURLM* multi_ = nullptr;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> heldBytes_{0};

  std::mutex mu_;  // guards the inbox
  std::vector<Batch> newBatches_;
  size_t newHeartbeats_ = 0;
  bool stopping_ = false;
  bool slotsFull_ = false;  // the thread sleeps with every transfer slot busy

  std::thread thread_;
};

}  // namespace agent
