// A child process of the tool (the agent, the sink, the floors), with its output in a log
// file and its resource usage taken from wait4 when it ends. The child leads a process
// group of its own, so that a wrapper (--wrap) and the agent under it are signalled
// together; nothing of the group outlives stop(). A child that cannot start exits the tool.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace agent::bench {

class Child {
 public:
  // Standard output and error go to logPath.
  static Child spawn(const std::vector<std::string>& args, const std::string& logPath);

  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  ~Child();

  // SIGTERM to the group, then SIGKILL if the child has not ended after `grace`; the
  // child's resource usage (with that of the children it waited for). Whatever of the
  // group outlives the child is killed.
  struct rusage stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
  // Waits for the child to end by itself; its resource usage.
  struct rusage wait();
  // Leaves an ended child unreaped, so that stop() still gets its resource usage.
  bool running() const;
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// User plus system time, in seconds.
double cpuSeconds(const struct rusage& ru);
// The peak resident size in MiB.
double peakMiB(const struct rusage& ru);
// This thread's CPU time so far, in seconds.
double threadCpuSeconds();

}  // namespace agent::bench
