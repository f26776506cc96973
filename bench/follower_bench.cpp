// Draining a large file: how many lines a second the follower hands over, by read size.
// The file (200 MB of 200-byte lines) sits in the page cache after the first run, so this
// measures the splitting and the system calls, not the disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/follow/follower.h"

namespace {

constexpr size_t kLineSize = 200;
constexpr size_t kLines = 1'000'000;

class LargeFile {
 public:
  LargeFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "follower-bench-XXXXXX").string();
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return;
    path_ = tmpl;
    std::string chunk;
    for (size_t i = 0; i < 1000; ++i) {
      std::string line = "<134>1 2024-05-01T13:45:10.120934+02:00 fw1 filterlog 12345 - - " +
                         std::to_string(i) + ",";
      line.resize(kLineSize - 1, 'x');
      chunk += line + '\n';
    }
    for (size_t i = 0; i < kLines / 1000; ++i) {
      if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::close(fd);
  }
  ~LargeFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const LargeFile& largeFile() {
  static LargeFile file;
  return file;
}

void BM_DrainLargeFile(benchmark::State& state) {
  const size_t readSize = static_cast<size_t>(state.range(0));
  size_t lines = 0;
  agent::FollowOptions options;
  options.path = largeFile().path();
  options.getPosition = [] { return agent::FilePosition{0, std::nullopt}; };
  options.handleLine = [&](const agent::LineRef&) { ++lines; };
  agent::StopSignal stop;
  for (auto _ : state) {
    agent::Follower follower(options, stop, readSize);
    follower.open();
    follower.tick();
  }
  if (lines != kLines * static_cast<size_t>(state.iterations())) {
    state.SkipWithError("lines lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.SetBytesProcessed(static_cast<int64_t>(lines * kLineSize));
}
BENCHMARK(BM_DrainLargeFile)
    ->Arg(4 << 10)
    ->Arg(16 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
