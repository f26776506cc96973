// SignalWaiter: from start() on, SIGINT and SIGTERM no longer end the process, and SIGUSR1
// (and SIGINFO where the system has it) no longer does either; they are delivered here
// instead, and wait() returns each in turn.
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
  // Blocks until one of the signals arrives; returns its number.
  int wait();

  // Whether the signal asks for the status rather than the stop.
  static bool asksForStatus(int sig);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace agent
