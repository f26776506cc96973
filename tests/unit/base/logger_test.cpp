#include "common/base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace agent {
namespace {

// "2024/05/01 13:45:10 " in local time.
std::string localPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

TEST(LoggerFormatLine, LocalDateTimeThenMessage) {
  std::time_t before = std::time(nullptr);
  std::string line = Logger::FormatLine("shutting down...");
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(
      std::regex_match(line, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d shutting down\.\.\.\n)")))
      << line;
  std::string prefix = line.substr(0, 20);
  EXPECT_TRUE(prefix == localPrefix(before) || prefix == localPrefix(after)) << line;
}

TEST(LoggerFormatLine, NewlineAddedOnlyWhenMissing) {
  struct Case {
    std::string message;
    std::string tail;  // what follows the 20-character prefix
  };
  const Case cases[] = {
      {"", "\n"},
      {"done\n", "done\n"},
      {"\n", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"crlf\r\n", "crlf\r\n"},
  };
  for (const Case& c : cases) {
    std::string line = Logger::FormatLine(c.message);
    ASSERT_EQ(line.size(), 20 + c.tail.size()) << line;
    EXPECT_EQ(line.substr(20), c.tail);
    EXPECT_EQ(line[19], ' ');
  }
}

TEST(LoggerPrintf, FormatsIntoTheSink) {
  std::vector<std::string> lines;
  Logger::SetSink([&lines](std::string_view l) { lines.emplace_back(l); });
  Logger::Printf("filterlog: reopening after rotation: {}", "open x: no such file");
  Logger::Printf("sent {} events in {}", 42, "1s");
  Logger::SetSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "filterlog: reopening after rotation: open x: no such file\n");
  EXPECT_EQ(lines[1].substr(20), "sent 42 events in 1s\n");
}

// Standard output is pointed at a file for the length of the test.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    FILE* f = std::fopen(path.c_str(), "w");
    ::dup2(::fileno(f), STDOUT_FILENO);
    std::fclose(f);
  }
  ~StdoutToFile() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(LoggerWrite, LinesFromManyThreadsNeverMix) {
  testing::TempDir dir;
  const std::string path = dir.file("out.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  // Long lines, so that a line written in pieces would show.
  const std::string filler(3000, 'x');
  {
    StdoutToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) Logger::Printf("thread {} line {} {}", t, i, filler);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::istringstream in(testing::readFile(path));
  const std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d thread (\d) line (\d+) x{3000})");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Standard output is pointed at the write end of a pipe for the length of the test.
class StdoutToPipe {
 public:
  explicit StdoutToPipe(int writeEnd) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(writeEnd, STDOUT_FILENO);
  }
  ~StdoutToPipe() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A log whose reader went away (EPIPE, with SIGPIPE ignored as the agent does) or cannot
// take more (a full pipe that does not block): each line is lost, and the caller goes on at
// once, whatever it logs next.
TEST(LoggerWrite, LineThatCannotBeWrittenIsLostAndTheCallerGoesOn) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads
  {
    StdoutToPipe redirect(fds[1]);
    for (int i = 0; i < 100; ++i) Logger::Printf("line {} into a closed pipe", i);
  }
  ::close(fds[1]);

  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4000, 'x');
  {
    StdoutToPipe redirect(fds[1]);
    // Far more than a pipe holds: the writes that do not fit fail with EAGAIN.
    for (int i = 0; i < 200; ++i) Logger::Printf("line {} into a full pipe {}", i, filler);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t got = ::read(fds[0], buf, sizeof buf);
  EXPECT_GT(got, 0);  // the lines that fit were written
  ::close(fds[0]);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(LoggerFatalf, LogsThenExitsWithOne) {
  EXPECT_EXIT(
      {
        Logger::SetSink([](std::string_view l) { std::fwrite(l.data(), 1, l.size(), stderr); });
        Logger::Fatalf("config error: {}", "batch_size must be positive");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} config error: "
      "batch_size must be positive\n$");
}

}  // namespace
}  // namespace agent
