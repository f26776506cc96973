// StopSignal: raised once, never lowered; any number of threads may wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {

class StopSignal {
 public:
  void raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }

  bool raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

  // Waits until the signal is raised or the deadline passes; true when raised.
  template <typename Clock, typename Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace agent
