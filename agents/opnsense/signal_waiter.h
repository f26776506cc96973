// SignalWaiter: from start() on, SIGINT and SIGTERM no longer end the process, and SIGUSR1
// (and SIGINFO where the system has it) no longer does either; they are delivered here
// instead, and wait() returns each in turn.
//
// Until the waiter is in place a signal must not take its default action (SIGUSR1 would
// end an agent that is still starting): blockHandled() in the first line of main holds
// them pending, and every thread started after it inherits the block. start() lets them
// through on its own thread only, so they all land where the waiter waits.
#pragma once

namespace agent {

class SignalWaiter {
 public:
  SignalWaiter() = default;
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Holds the signals the waiter handles pending in the calling thread and the threads
  // it starts later; unblockHandled() gives them their default action back (-check).
  static void blockHandled();
  static void unblockHandled();

  // False if the signals could not be caught (they then keep their default action). Lets
  // them, and any that waited, through on the calling thread.
  bool start();
  // Blocks until one of the signals arrives; returns its number.
  int wait();

  // Whether the signal asks for the status rather than the stop.
  static bool asksForStatus(int sig);

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace agent
