/*
 * Stamps each message and hands the finished line to the sink if one is set, else to standard
 * output. One mutex guards both the sink and the output.
 */
#include "common/base/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/base/file_io.h"

namespace agent {

namespace {

// Built on first use, so logging works even during static initialisation.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

Logger::Sink& sink() {
  static Logger::Sink s;
  return s;
}

}  // namespace

std::string Logger::FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::string line =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  line += message;
  // The timestamp makes line non-empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void Logger::Write(std::string_view message) {
  std::string line = FormatLine(message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (sink()) {
    // Runs with the mutex held: a sink that logs or calls SetSink would deadlock.
    sink()(line);
  } else {
    (void)writeAll(STDOUT_FILENO, line);  // a line that cannot be written is lost
  }
}

void Logger::SetSink(Sink s) {
  std::lock_guard<std::mutex> lock(logMutex());
  sink() = std::move(s);
}

void Logger::exitNow(int status) {
  std::_Exit(status);
}

}  // namespace agent
