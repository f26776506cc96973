/*
 * Builds each input line by line in the FileWriter's buffer and returns the path with the line,
 * event and byte counts. Bytes are summed from the buffer's growth around each append, so both
 * sizes are taken before maybeFlush can change the buffer. The generators start from constants, so
 * a changed seed or order of draws changes the bytes.
 */
#include "throughput/inputs.h"

#include "lines/eve_lines.h"
#include "lines/filterlog_lines.h"
#include "lines/rng.h"
#include "throughput/files.h"

namespace agent::bench {

Input writeFilterLog(const std::string& path, int64_t lines) {
  FileWriter w(path, 0644);
  lines::Rng r(0x5eed'f11e'0001);
  int64_t bytes = 0;
  for (int64_t seq = 0; seq < lines; ++seq) {
    size_t before = w.buffer().size();
    lines::appendMixedFilterLogLine(w.buffer(), seq, r);
    bytes += static_cast<int64_t>(w.buffer().size() - before);
    w.maybeFlush();
  }
  return {path, lines, lines, bytes};
}

Input writeEve(const std::string& path, int64_t lines, bool largeAlerts) {
  FileWriter w(path, 0644);
  lines::Rng r(0x5eed'e7e0'0002);
  lines::EveMix mix;
  int64_t alerts = 0;
  int64_t bytes = 0;
  for (int64_t line = 0; line < lines; ++line) {
    size_t before = w.buffer().size();
    // The running count is also the next alert's number, so `expected` ends one above the last.
    alerts += mix.append(w.buffer(), line, alerts, r, largeAlerts);
    bytes += static_cast<int64_t>(w.buffer().size() - before);
    w.maybeFlush();
  }
  return {path, lines, alerts, bytes};
}

Input writeEveAlerts(const std::string& path, int64_t lines) {
  FileWriter w(path, 0644);
  lines::Rng r(0x5eed'e7e0'0003);
  lines::EveMix mix;
  int64_t bytes = 0;
  for (int64_t line = 0; line < lines; ++line) {
    size_t before = w.buffer().size();
    mix.appendAlert(w.buffer(), line, line, r);
    bytes += static_cast<int64_t>(w.buffer().size() - before);
    w.maybeFlush();
  }
  return {path, lines, lines, bytes};
}

}  // namespace agent::bench
