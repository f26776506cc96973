// A child process for end-to-end tests: started with posix_spawn, its standard output and
// error read line by line as they appear, signalled, waited for with a time limit, and killed
// (with its process group) when the Process object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/error.h"

namespace agent::testing {

enum class Output {
  kCapture,  // read through a pipe: lines(), waitForLine(), and teed to the *TeePath if set
  kDiscard,  // /dev/null
  kInherit,  // the test's own stream
};

struct ProcessOptions {
  std::vector<std::string> args;  // args[0] is the program's path
  // Variables as NAME=VALUE. They are added to (and override) the test's environment, or,
  // with inheritEnv false, make up the whole environment.
  std::vector<std::string> env;
  bool inheritEnv = true;
  std::string cwd;  // empty: the test's working directory
  Output out = Output::kCapture;
  Output err = Output::kCapture;
  // Blocked in the child from its start, as a supervisor may start it: a signal sent
  // before the program has set itself up (while it is still being loaded) then waits.
  std::vector<int> blockedSignals;
  std::string stdoutTeePath;  // captured bytes are also written here, as they arrive
  std::string stderrTeePath;
};

enum class Stream { kStdout, kStderr };

struct ExitStatus {
  bool exited = false;  // ended by exit(): code is valid; otherwise by signal `signal`
  int code = 0;
  int signal = 0;
  bool ok() const { return exited && code == 0; }
  std::string describe() const;
};

struct LineMatch {
  size_t index = 0;  // line number on its stream, from 0
  std::string text;  // without the newline
};

// A line condition: a plain substring or a regular expression (searched, not matched whole).
class LineMatcher {
 public:
  LineMatcher(std::string substring);  // NOLINT: implicit on purpose
  LineMatcher(const char* substring);  // NOLINT
  LineMatcher(std::regex re);          // NOLINT
  bool operator()(const std::string& line) const { return test_(line); }

 private:
  std::function<bool(const std::string&)> test_;
};

class Process {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);

  ~Process();  // SIGKILL to the process group if still running, then reaps it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Complete lines read so far; a last line without its newline is included once the
  // stream has ended.
  std::vector<std::string> lines(Stream stream = Stream::kStdout) const;
  std::string output(Stream stream = Stream::kStdout) const;

  // The first line at or after line `from` that matches, waiting up to `timeout` for it.
  // Gives up early when the stream ends without one.
  std::optional<LineMatch> waitForLine(const LineMatcher& match, std::chrono::milliseconds timeout,
                                       Stream stream = Stream::kStdout, size_t from = 0);
  size_t countLines(const LineMatcher& match, Stream stream = Stream::kStdout) const;
  // Waits until at least n lines match; returns whether they did in time.
  bool waitForLineCount(const LineMatcher& match, size_t n, std::chrono::milliseconds timeout,
                        Stream stream = Stream::kStdout);

  // Stops reading a captured stream and closes the read end of its pipe, as when whoever
  // reads a program's output goes away: the child's next write to it fails with EPIPE (or
  // SIGPIPE ends it). The lines read so far stay. Returns once the pipe is closed.
  void closeReader(Stream stream);

  // Sends a signal to the process (not its group); fails once it has been reaped.
  Error signal(int sig);
  // Waits until the process ends; nullopt if it is still running after `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  bool running();
  // SIGTERM, then SIGKILL if it has not ended after `grace`.
  ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct Captured {
    int fd = -1;  // read end of the pipe, -1 when not captured or at end of stream
    int teeFd = -1;
    std::string partial;
    std::vector<std::string> lines;
    bool ended = true;
  };

  Process() = default;
  void readLoop();
  bool drain(Captured& c);  // false at end of stream
  bool reap(bool block);
  void closeAll();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::mutex reapMu_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Captured out_;
  Captured err_;
  int wakeRead_ = -1;  // a byte here wakes the reader thread: to close a stream, or to end
  int wakeWrite_ = -1;
  bool closeOut_ = false;  // asked of the reader thread, under mu_
  bool closeErr_ = false;
  std::thread reader_;
};

}  // namespace agent::testing
