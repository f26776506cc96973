/*
 * Runs a child program and collects its output on a thread of its own. Start() sets up pipes,
 * signal state and process group, spawns the child and then starts readLoop(), which polls the
 * pipes and hands ready ones to drain() to be cut into lines. Test threads wait on changed_ for
 * new lines or for the end of a stream. Two locks split the state: mu_ guards the captured text
 * and the close requests, reapMu_ the exit status and the use of the pid for signals. Closing a
 * stream and ending the reader both go through a byte in the wake pipe.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>

extern char** environ;

namespace agent::testing {

namespace {

Error sysError(const std::string& what, int err) {
  return Error::New(fmt::format("{}: {}", what, strerror(err)));
}

// Resetting to -1 makes a second close of the same variable harmless, which the overlapping
// cleanup paths rely on.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's environment: the test's own (unless told not to) with the overrides applied.
std::vector<std::string> buildEnv(const ProcessOptions& o) {
  std::vector<std::string> env;
  if (o.inheritEnv) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const std::string& kv : o.env) {
    // The name keeps its "=", so an override of PATH removes "PATH=..." but not "PATHEXT=...".
    // When o.env names a variable twice, the later entry wins.
    const std::string name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(kv);
  }
  return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// closing null is the end mark posix_spawn needs.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two attribute objects, released however Start leaves.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return fmt::format("exit status {}", code);
  return fmt::format("killed by signal {}", signal);
}

LineMatcher::LineMatcher(std::string substring)
    : test_([s = std::move(substring)](const std::string& line) {
        return line.find(s) != std::string::npos;
      }) {}

// Lets a string literal be passed where a LineMatcher is expected; going through std::string would
// take two implicit conversions, and the language allows one.
LineMatcher::LineMatcher(const char* substring) : LineMatcher(std::string(substring)) {}

LineMatcher::LineMatcher(std::regex re)
    : test_([re = std::move(re)](const std::string& line) { return std::regex_search(line, re); }) {
}

Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& o) {
  if (o.args.empty()) return {nullptr, Error::New("process: no program given")};
  // From here on an early return destroys p, which closes the descriptors already stored in it and
  // kills the child once pid_ is set. The pipe ends are still local and need cleanup().
  std::unique_ptr<Process> p(new Process());
  SpawnSetup setup;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  };

  // The child reads end of file on its standard input rather than sharing the test's.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  struct Target {
    Output mode;
    int fd;
    int* pipeFds;
    const std::string* tee;
    Captured* captured;
  };
  // A stream set to kInherit matches neither branch: it gets no file action and keeps the test's
  // descriptor.
  for (const Target& t : {Target{o.out, 1, outPipe, &o.stdoutTeePath, &p->out_},
                          Target{o.err, 2, errPipe, &o.stderrTeePath, &p->err_}}) {
    if (t.mode == Output::kDiscard) {
      posix_spawn_file_actions_addopen(&setup.actions, t.fd, "/dev/null", O_WRONLY, 0);
    } else if (t.mode == Output::kCapture) {
      if (pipe2(t.pipeFds, O_CLOEXEC) != 0) {
        cleanup();
        return {nullptr, sysError("process: pipe", errno)};
      }
      // The copy made by dup2 survives exec, while the pipe's own descriptors are close-on-exec
      // and vanish from the child.
      posix_spawn_file_actions_adddup2(&setup.actions, t.pipeFds[1], t.fd);
      if (!t.tee->empty()) {
        t.captured->teeFd = open(t.tee->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (t.captured->teeFd < 0) {
          cleanup();
          return {nullptr, sysError("process: opening " + *t.tee, errno)};
        }
      }
    }
  }
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, o.cwd.c_str());

  // Its own process group, so that the destructor can take any helpers it starts along with
  // it; a clean signal state, whatever the test runner has blocked or ignored (bar the
  // signals the test asks to be blocked).
  sigset_t none;
  sigemptyset(&none);
  for (int sig : o.blockedSignals) sigaddset(&none, sig);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group numbered like the child's pid, which is why kill(-pid_) reaches the
  // whole group.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<std::string> args = o.args;
  std::vector<std::string> env = buildEnv(o);
  std::vector<char*> argv = cstrings(args);
  std::vector<char*> envp = cstrings(env);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, and takes args[0] as a path
  // without searching PATH.
  int rc =
      posix_spawn(&pid, o.args[0].c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent must drop its write ends, or the reader would never see end of file after the child
  // exits.
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  if (rc != 0) {
    cleanup();
    closeFd(p->out_.teeFd);
    closeFd(p->err_.teeFd);
    return {nullptr, sysError("process: starting " + o.args[0], rc)};
  }
  p->pid_ = pid;

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    cleanup();
    return {nullptr, sysError("process: pipe", errno)};  // the destructor kills the child
  }
  p->wakeRead_ = wake[0];
  p->wakeWrite_ = wake[1];
  p->out_.fd = outPipe[0];
  // A stream that is not captured counts as ended from the start, so nothing waits for it.
  p->out_.ended = outPipe[0] < 0;
  p->err_.fd = errPipe[0];
  p->err_.ended = errPipe[0] < 0;
  // Started last, once the descriptors it reads are in place. The raw pointer stays valid because
  // moving the unique_ptr does not move the object, and the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->readLoop(); });
  return {std::move(p), Error()};
}

Process::~Process() {
  if (pid_ > 0) {
    bool reaped = false;
    {
      std::lock_guard lock(reapMu_);
      reaped = status_.has_value();
    }
    if (!reaped) {
      // Until it is reaped the child keeps its pid, so these signals cannot hit a stranger; after
      // reaping none is sent. The second kill reaches a child that has moved to another group.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  if (wakeWrite_ >= 0) {
    // A wake byte with neither close flag set tells the reader to finish, even if a helper still
    // holds a pipe open.
    char byte = 0;
    while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // The reader uses these descriptors until it returns, so they are closed only after the join.
  if (reader_.joinable()) reader_.join();
  closeAll();
}

void Process::closeAll() {
  closeFd(out_.fd);
  closeFd(err_.fd);
  closeFd(out_.teeFd);
  closeFd(err_.teeFd);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

// While it runs, this thread alone closes out_.fd and err_.fd, so it can read them without the
// lock and poll never watches a descriptor closed by another thread.
void Process::readLoop() {
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {wakeRead_, POLLIN, 0};
    int outIdx = -1;
    int errIdx = -1;
    if (out_.fd >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {out_.fd, POLLIN, 0};
    }
    if (err_.fd >= 0) {
      errIdx = static_cast<int>(n);
      fds[n++] = {err_.fd, POLLIN, 0};
    }
    if (n == 1) return;  // both streams ended
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is looked at before the streams, so a close request drops output still unread
    // in the pipe.
    if (fds[0].revents != 0) {
      char byte = 0;
      [[maybe_unused]] ssize_t got = read(wakeRead_, &byte, 1);
      std::lock_guard lock(mu_);
      if (!closeOut_ && !closeErr_) return;  // the destructor
      for (Captured* c : {closeOut_ ? &out_ : nullptr, closeErr_ ? &err_ : nullptr}) {
        if (c == nullptr) continue;
        // A last line without its newline becomes a line of its own, as at end of stream.
        if (!c->partial.empty()) c->lines.push_back(std::move(c->partial));
        c->partial.clear();
        closeFd(c->fd);
        c->ended = true;
      }
      closeOut_ = closeErr_ = false;
      changed_.notify_all();
      continue;
    }
    // Any event counts, not just POLLIN: a hang-up has to reach drain() too, where read returns 0
    // and ends the stream.
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(out_);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(err_);
  }
}

bool Process::drain(Captured& c) {
  char buf[65536];
  ssize_t got = read(c.fd, buf, sizeof buf);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (c.teeFd >= 0 && got > 0) {
    // The tee is written before mu_ is taken, so a slow disk does not hold up threads that look at
    // the lines. A failed write drops the rest of this chunk from the tee, but not from the
    // captured lines.
    for (ssize_t off = 0; off < got;) {
      ssize_t w = write(c.teeFd, buf + off, static_cast<size_t>(got - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += w;
    }
  }
  std::lock_guard lock(mu_);
  if (got <= 0) {
    if (!c.partial.empty()) c.lines.push_back(std::move(c.partial));
    c.partial.clear();
    closeFd(c.fd);
    c.ended = true;
  } else {
    c.partial.append(buf, static_cast<size_t>(got));
    size_t start = 0;
    // With "ab\ncd" in partial, "ab" becomes a line and "cd" waits for its newline.
    for (size_t nl; (nl = c.partial.find('\n', start)) != std::string::npos; start = nl + 1) {
      c.lines.emplace_back(c.partial, start, nl - start);
    }
    c.partial.erase(0, start);
  }
  changed_.notify_all();
  return got > 0;
}

std::vector<std::string> Process::lines(Stream stream) const {
  std::lock_guard lock(mu_);
  return stream == Stream::kStdout ? out_.lines : err_.lines;
}

std::string Process::output(Stream stream) const {
  std::lock_guard lock(mu_);
  const Captured& c = stream == Stream::kStdout ? out_ : err_;
  std::string text;
  for (const std::string& line : c.lines) text += line + "\n";
  return text + c.partial;
}

// i is kept across waits, so each line is tested once. The end of the stream is checked after the
// scan, so a match in the last lines is still found.
std::optional<LineMatch> Process::waitForLine(const LineMatcher& match,
                                              std::chrono::milliseconds timeout, Stream stream,
                                              size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  const Captured& c = stream == Stream::kStdout ? out_ : err_;
  for (size_t i = from;;) {
    for (; i < c.lines.size(); ++i) {
      if (match(c.lines[i])) return LineMatch{i, c.lines[i]};
    }
    if (c.ended) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && i == c.lines.size()) {
      return std::nullopt;
    }
  }
}

size_t Process::countLines(const LineMatcher& match, Stream stream) const {
  std::lock_guard lock(mu_);
  const Captured& c = stream == Stream::kStdout ? out_ : err_;
  return static_cast<size_t>(std::count_if(c.lines.begin(), c.lines.end(), std::cref(match)));
}

bool Process::waitForLineCount(const LineMatcher& match, size_t n,
                               std::chrono::milliseconds timeout, Stream stream) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(mu_);
  const Captured& c = stream == Stream::kStdout ? out_ : err_;
  size_t seen = 0;
  size_t count = 0;
  for (;;) {
    for (; seen < c.lines.size(); ++seen) count += match(c.lines[seen]) ? 1 : 0;
    if (count >= n) return true;
    if (c.ended) return false;
    // A timeout gives up only when every line has been counted; lines that came in right at the
    // deadline get one more pass.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && seen == c.lines.size()) {
      return false;
    }
  }
}

// The closing is left to the reader thread, which may be polling this descriptor. The flag is set
// before the byte is written, since a wake without a flag would end the reader.
void Process::closeReader(Stream stream) {
  std::unique_lock lock(mu_);
  Captured& c = stream == Stream::kStdout ? out_ : err_;
  if (c.ended) return;
  (stream == Stream::kStdout ? closeOut_ : closeErr_) = true;
  char byte = 0;
  while (write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
  }
  changed_.wait(lock, [&] { return c.ended; });
}

Error Process::signal(int sig) {
  // Holding reapMu_ keeps reap() from releasing the pid between the check and the kill.
  std::lock_guard lock(reapMu_);
  if (status_) return Error::New(fmt::format("process {} has already ended", pid_));
  if (kill(pid_, sig) != 0) return sysError(fmt::format("kill {}", pid_), errno);
  return Error();
}

// Collects the exit status once and keeps it, as waitpid gives it only a single time; later calls
// return true from status_. With block false, a child still running gives false at once.
bool Process::reap(bool block) {
  std::lock_guard lock(reapMu_);
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  s.exited = WIFEXITED(st);
  s.code = s.exited ? WEXITSTATUS(st) : 0;
  s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  status_ = s;
  return true;
}

// Polls every 5 ms without holding reapMu_ in between, so another thread can send signals
// meanwhile. A zero timeout still checks once.
std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Let the reader take in what the process wrote just before it ended, so that lines()
  // is complete (unless something it started still holds the pipes open).
  {
    std::unique_lock lock(mu_);
    // The time limit matters when a helper has inherited the pipes: the streams then stay open
    // after the child has gone.
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return out_.ended && err_.ended; });
  }
  std::lock_guard lock(reapMu_);
  return status_;
}

bool Process::running() {
  return !reap(false);
}

// A child that has already been reaped is no error: the signal is refused and wait() returns the
// stored status.
ExitStatus Process::stop(std::chrono::milliseconds grace) {
  (void)signal(SIGTERM);
  if (auto st = wait(grace)) return *st;
  kill(-pid_, SIGKILL);
  (void)signal(SIGKILL);
  // SIGKILL cannot be caught or ignored, so a status is expected long before the hour is up, and
  // the result is dereferenced unchecked.
  return *wait(std::chrono::hours(1));
}

}  // namespace agent::testing
