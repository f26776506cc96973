#include "opnsense/signal_waiter.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace agent {

namespace {

// The handler can only reach a plain integer; it is set once, before the handler is installed.
std::atomic<int> gWriteFd{-1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  int fd = gWriteFd.load();
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);  // a full pipe drops the signal
  }
  errno = saved;
}

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&set, sig);
#ifdef SIGINFO
  sigaddset(&set, SIGINFO);
#endif
  return set;
}

}  // namespace

void SignalWaiter::blockHandled() {
  sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SignalWaiter::unblockHandled() {
  sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

SignalWaiter::~SignalWaiter() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

bool SignalWaiter::start() {
  if (::pipe(fds_) != 0) {
    unblockHandled();  // no waiter: the default actions, rather than signals held for ever
    return false;
  }
  for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
  gWriteFd.store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
  ok = ::sigaction(SIGUSR1, &sa, nullptr) == 0 && ok;
#ifdef SIGINFO
  ok = ::sigaction(SIGINFO, &sa, nullptr) == 0 && ok;
#endif
  // Those sent while the agent started run their handler now.
  unblockHandled();
  return ok;
}

bool SignalWaiter::asksForStatus(int sig) {
#ifdef SIGINFO
  if (sig == SIGINFO) return true;
#endif
  return sig == SIGUSR1;
}

int SignalWaiter::wait() {
  unsigned char b = 0;
  for (;;) {
    // Wait in poll, not in read: ThreadSanitizer holds a signal back while its thread is
    // inside read, so a handler that wakes that very read would never run.
    pollfd ready{fds_[0], POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    ssize_t n = ::read(fds_[0], &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace agent
