#include "throughput/read_floor.h"

#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "throughput/child.h"

namespace agent::bench {

namespace {

constexpr std::string_view kAlertType = R"("event_type":"alert")";

// CPU per line, user + system. (Its peak memory is not shown: on Linux a process's high
// water mark survives exec, so it would be this tool's size at the spawn.)
struct FloorRun {
  double micros = 0;
};

// The floor the targets are measured against: floorRead in a process of its own, timed
// by wait4 as the agent is (its start and exit included, as the agent's are).
FloorRun processFloor(const Options& o, const WorkDir& dir, const Input& in, bool findAlerts) {
  Child c = Child::spawn({o.self, "--floor-read", in.path, findAlerts ? "alerts" : "lines"},
                         dir.file("floor.log"));
  struct rusage ru = c.wait();
  return {cpuSeconds(ru) * 1e6 / static_cast<double>(in.lines)};
}

// A lower bound, not a target's floor: CPU microseconds per line of this thread reading
// the file in 64 KiB chunks, as the agent's follower does, and finding the line ends with
// memchr, copying nothing; with findAlerts, also looking in each line for an EVE alert's
// event type. Best of three passes.
double memchrFloorMicrosPerLine(const std::string& path, bool findAlerts) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double start = threadCpuSeconds();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(64 * 1024);
    std::string carry;  // a line cut by the end of a chunk
    int64_t lines = 0;
    int64_t alerts = 0;
    auto line = [&](std::string_view text) {
      ++lines;
      if (findAlerts &&
          ::memmem(text.data(), text.size(), kAlertType.data(), kAlertType.size()) != nullptr) {
        ++alerts;
      }
    };
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      for (;;) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (nl == nullptr) break;
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
        if (carry.empty()) {
          line(chunk.substr(0, len));
        } else {
          carry.append(chunk.data(), len);
          line(carry);
          carry.clear();
        }
        chunk.remove_prefix(len + 1);
      }
      carry.append(chunk);
    }
    ::close(fd);
    const double micros = (threadCpuSeconds() - start) * 1e6 / static_cast<double>(lines);
    if (pass == 0 || micros < best) best = micros;
    volatile int64_t found = alerts;  // keeps the search from being optimised away
    (void)found;
  }
  return best;
}

}  // namespace

int floorRead(const std::string& path, bool findAlerts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  // memmem, as the lower bound does: std::string::find stops at every quotation mark of
  // a JSON line, and not every standard library has std::boyer_moore_horspool_searcher.
  std::string line;
  int64_t lines = 0;
  int64_t alerts = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (findAlerts &&
        ::memmem(line.data(), line.size(), kAlertType.data(), kAlertType.size()) != nullptr) {
      ++alerts;
    }
  }
  fmt::print("{} lines, {} alerts\n", lines, alerts);
  return 0;
}

Floors measureFloors(const Options& o, const WorkDir& dir, const std::string& mode,
                     const Input& in) {
  const bool findAlerts = !mode.starts_with("filterlog");
  const std::string what = findAlerts ? "read, split and find alerts" : "read and split";
  std::vector<FloorRun> runs;
  for (int run = 0; run < o.runs; ++run) runs.push_back(processFloor(o, dir, in, findAlerts));
  auto [lo, hi] =
      std::minmax_element(runs.begin(), runs.end(),
                          [](const FloorRun& a, const FloorRun& b) { return a.micros < b.micros; });
  Floors f{lo->micros, memchrFloorMicrosPerLine(in.path, findAlerts)};
  fmt::print(
      "floor      {:<14} {} lines, {:.1f} MiB, {}: a process of its own (getline into a "
      "string): {:.3f} us/line best, {:.3f}-{:.3f} over {} runs ({:.0f} lines/s of one core)\n",
      mode, in.lines, static_cast<double>(in.bytes) / 1048576, what, f.process, lo->micros,
      hi->micros, runs.size(), 1e6 / f.process);
  fmt::print(
      "floor      {:<14} lower bound, in this process (64 KiB reads, memchr, no copy): {:.3f} "
      "us/line, best of 3\n",
      mode, f.memchr);
  std::fflush(stdout);
  return f;
}

}  // namespace agent::bench
