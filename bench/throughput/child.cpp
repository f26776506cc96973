/*
 * Starts a program in its own process group, watches it and reaps it with its resource usage. The
 * methods share pid_: it is positive from a successful spawn() until stop() or wait() has reaped
 * the child, and -1 in an empty or moved-from object. Destroying or assigning over a Child that
 * still holds a process stops that process first.
 */
#include "throughput/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/core.h>

extern char** environ;

namespace agent::bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Child Child::spawn(const std::vector<std::string>& args, const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added: descriptor 1 must already be the log when it is
  // duplicated onto 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which is why stop() can signal the whole group
  // as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c;
  c.log_ = logPath;
  int err = posix_spawnp(&c.pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    fmt::print(stderr, "e2e_throughput: starting {}: {}\n", args[0], strerror(err));
    std::exit(1);
  }
  return c;
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) {
  o.pid_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) stop();
    pid_ = std::exchange(o.pid_, -1);
    log_ = std::move(o.log_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) stop();
}

struct rusage Child::stop(std::chrono::milliseconds grace) {
  struct rusage ru {};
  if (pid_ <= 0) return ru;
  ::kill(-pid_, SIGTERM);
  Clock::time_point deadline = Clock::now() + grace;
  int status = 0;
  for (;;) {
    pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
    // wait4 gives 0 while the child still runs. An error other than EINTR, such as ECHILD, means
    // there is nothing left to wait for.
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::wait4(pid_, &status, 0, &ru);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  ::kill(-pid_, SIGKILL);
  // Marks the child as reaped, so the destructor does not signal a pid the system may have reused.
  pid_ = -1;
  return ru;
}

struct rusage Child::wait() {
  struct rusage ru {};
  int status = 0;
  while (pid_ > 0 && ::wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ru;
}

bool Child::running() const {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when no child has ended; si_pid left at 0 tells that case
  // apart.
  return pid_ > 0 &&
         ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

double cpuSeconds(const struct rusage& ru) {
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// ru_maxrss is in kilobytes on Linux and the BSDs alike.
double peakMiB(const struct rusage& ru) {
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace agent::bench
