// DeliveryStats: how delivery is going, for the status an operator asks for (SIGUSR1):
// failed attempts so far, and the times of the last accepted batch and of the last failure
// with its error, and how many batches may be sent at once and are being sent; heartbeats
// beside them (failed ones, the last accepted, the last failure with its error), since a
// server may refuse those and take the batches. The sender writes it; any thread reads a
// snapshot.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace agent {

class DeliveryStats {
 public:
  using Time = std::chrono::system_clock::time_point;

  struct Snapshot {
    uint64_t batchesAccepted = 0;
    uint64_t retries = 0;  // failed attempts of batches, each retried
    std::optional<Time> lastAccepted;
    std::optional<Time> lastFailure;
    std::string lastError;
    size_t transferLimit = 0;      // batches the server may be sent at once now
    size_t transfersInFlight = 0;  // batches being sent now
    uint64_t heartbeatsFailed = 0;
    std::optional<Time> lastHeartbeatAccepted;
    std::optional<Time> lastHeartbeatFailure;
    std::string lastHeartbeatError;
  };

  void accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.batchesAccepted;
    s_.lastAccepted = std::chrono::system_clock::now();
  }
  // A refusal or a failed attempt; `retried` unless its events were dropped.
  void failed(std::string error, bool retried = true) {
    std::lock_guard<std::mutex> lock(mu_);
    if (retried) ++s_.retries;
    s_.lastFailure = std::chrono::system_clock::now();
    s_.lastError = std::move(error);
  }
  void heartbeatAccepted() {
    std::lock_guard<std::mutex> lock(mu_);
    s_.lastHeartbeatAccepted = std::chrono::system_clock::now();
  }
  void heartbeatFailed(std::string error) {
    std::lock_guard<std::mutex> lock(mu_);
    ++s_.heartbeatsFailed;
    s_.lastHeartbeatFailure = std::chrono::system_clock::now();
    s_.lastHeartbeatError = std::move(error);
  }
  void setTransfers(size_t limit, size_t inFlight) {
    std::lock_guard<std::mutex> lock(mu_);
    s_.transferLimit = limit;
    s_.transfersInFlight = inFlight;
  }
  Snapshot snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s_;
  }

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace agent
