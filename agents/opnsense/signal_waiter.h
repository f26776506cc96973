// SignalWaiter: from start() on, SIGINT and SIGTERM no longer end the process; they are
// delivered here instead, and wait() returns at the first of them. Later ones are dropped.
#pragma once

namespace agent {

class SignalWaiter {
 public:
  SignalWaiter() = default;
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // False if the signals could not be caught (they then keep their default action).
  bool start();
  // Blocks until SIGINT or SIGTERM arrives; returns the signal's number.
  int wait();

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace agent
