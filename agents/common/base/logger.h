// Logger: the process's one log, on standard output. Each message becomes one line,
// "YYYY/MM/DD HH:MM:SS message" in local time (a message holds no newline of its own: text
// from outside goes through outsideText or quoted first), written whole under one lock so
// that lines from different threads never mix. A line that cannot be written is lost and the
// caller goes on: a reader that went away (EPIPE; the agent ignores SIGPIPE), a full pipe
// that does not block (EAGAIN), any other error. A blocking write waits for its reader.
//
// Messages use {fmt} placeholders.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace agent {

class Logger {
 public:
  template <typename... Args>
  static void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }

  // Logs the line, then ends the process at once with exit status 1.
  template <typename... Args>
  [[noreturn]] static void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Write(fmt::format(format, std::forward<Args>(args)...));
    exitNow(1);
  }

  static void Write(std::string_view message);

  // The line as written: date, time, message and one newline.
  static std::string FormatLine(std::string_view message);

  // Tests capture the finished lines; an empty function restores standard output.
  using Sink = std::function<void(std::string_view line)>;
  static void SetSink(Sink sink);

  // Ends the process now, without running destructors or waiting for other threads.
  [[noreturn]] static void exitNow(int status);
};

}  // namespace agent
