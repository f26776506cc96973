// The ingest sink run as a child process for end-to-end tests: it listens on a free loopback
// port, records every event it accepts in a JSON Lines file of its own, and can be switched
// between answering, refusing and hanging, and given a limit of a request body above which
// it answers 413, while a test runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace agent::testing {

// One received event, decoded into the three value kinds an event can hold.
struct SinkEvent {
  std::string json;  // as the sink recorded it: the element's own text, minified
  std::map<std::string, std::string> texts;
  std::map<std::string, int64_t> integers;
  std::map<std::string, std::vector<std::string>> lists;

  bool has(const std::string& key) const;
  // The text member `key`, or "" when the event has no text under that key.
  std::string text(const std::string& key) const;
};

// Fails on anything but a flat object of texts, 64-bit integers and lists of texts.
Result<SinkEvent> parseSinkEvent(std::string_view json);

struct SinkOptions {
  std::string binary;  // empty: the sink built with the tests
  std::string apiKey = "test-key";
  std::string certPath;  // both set: HTTPS
  std::string keyPath;
  // For example {"--refuse", "503"}, {"--delay-ms", "50"}, {"--max-body-bytes", "102400"},
  // or {"--quiet"} for throughput runs (which also leaves heartbeats(), batches() and
  // tooLarge() at 0).
  std::vector<std::string> extraArgs;
};

class SinkProcess {
 public:
  static Result<std::unique_ptr<SinkProcess>> Start(SinkOptions options = {});
  ~SinkProcess();  // stops the sink
  SinkProcess(const SinkProcess&) = delete;
  SinkProcess& operator=(const SinkProcess&) = delete;

  std::string url() const;  // http(s)://127.0.0.1:PORT, no trailing slash
  int port() const { return port_; }
  const std::string& apiKey() const { return options_.apiKey; }
  const std::string& outPath() const { return outPath_; }
  Process& process() { return *process_; }

  // Every event recorded so far, in the order received.
  std::vector<std::string> eventLines() const;
  std::vector<SinkEvent> events() const;  // lines that do not parse fail the calling test
  bool waitForEvents(size_t n, std::chrono::milliseconds timeout) const;

  // Counted from the sink's output lines "heartbeat: ..." and "batch: ...".
  size_t heartbeats() const;
  bool waitForHeartbeats(size_t n, std::chrono::milliseconds timeout);
  size_t batches() const;
  // Requests answered 413 for the size of their body, from the sink's "too large ..." lines.
  size_t tooLarge() const;

  // Switch at run time. Requests held by a hang are released with 503 at the next switch.
  Error accept();
  Error refuse(int status);
  // With "Retry-After: <retryAfter>" (seconds; no characters a URL must escape).
  Error refuse(int status, const std::string& retryAfter);
  // Each accepted batch answered 200 at once, its 20-byte body one byte in `everyByte`; 0 ms
  // sends it whole again. Kept across the switches above.
  Error trickle(std::chrono::milliseconds everyByte);
  Error hang();
  // Reset every batch's and heartbeat's connection (TCP RST) without an answer: unrecorded,
  // or after recording it (the answer is lost, the events were accepted).
  Error reset();
  Error loseAnswer();
  Error setDelay(std::chrono::milliseconds delay);
  // Bodies larger than this get 413 Payload Too Large; 0 lifts the limit. Kept across the
  // switches above.
  Error setMaxBodyBytes(int64_t bytes);

  // One counter of GET /control/stats, for example "wire_bytes" or "gzip_batches".
  Result<uint64_t> stat(const std::string& name) const;

  // SIGTERM and wait; the sink prints its summary line and exits 0.
  ExitStatus stop();

 private:
  explicit SinkProcess(SinkOptions options) : options_(std::move(options)) {}
  Error control(const std::string& query);

  SinkOptions options_;
  TempDir dir_;
  std::string outPath_;
  std::unique_ptr<Process> process_;
  std::string scheme_;
  int port_ = 0;
};

// Starts a sink with these extra arguments (see SinkOptions); nullptr, and a test failure,
// when it does not start.
std::unique_ptr<SinkProcess> startSink(std::vector<std::string> extraArgs);

}  // namespace agent::testing
