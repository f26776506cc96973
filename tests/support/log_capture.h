// Captures the Logger's lines for a test, without their date and time, and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/logger.h"

namespace agent::testing {

// The sink it installs captures this object's address, hence no copies, and the destructor puts an
// empty sink in its place. Lines may arrive on other threads, so mu_ guards lines_.
class LogCapture {
 public:
  LogCapture() {
    Logger::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Drops the 20 characters of date, time and space in front and one character at the end: a
      // 30-character line keeps 9.
      lines_.emplace_back(line.substr(20, line.size() - 21));
      cv_.notify_all();
    });
  }
  ~LogCapture() { Logger::SetSink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Counts the lines held since the last clear(), so it returns at once when n are already there.
  bool waitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace agent::testing
