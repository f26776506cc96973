#include "support/sink_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/core.h>
#include <simdjson.h>

namespace agent::testing {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(10);

std::string jsonTypeName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    // simdjson uses UINT64 only for values above the int64 maximum, such as 9223372036854775808;
    // smaller ones arrive as INT64.
    case simdjson::dom::element_type::UINT64:
      return "integer";
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "boolean";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "?";
}

// One request on the sink's control channel (a POST, or a GET), with the api key the sink
// wants. The sink's certificate is not checked here: the agent under test checks it.
httplib::Result controlRequest(const std::string& url, const std::string& apiKey, bool post,
                               const std::string& target) {
  httplib::Client client(url);
  client.enable_server_certificate_verification(false);
  client.set_connection_timeout(std::chrono::seconds(5));
  client.set_read_timeout(std::chrono::seconds(5));
  httplib::Headers headers;
  // An empty key leaves the header out, matching a sink that Start launched without --api-key.
  if (!apiKey.empty()) headers.emplace("Authorization", "Bearer " + apiKey);
  // The POST body is empty because the command travels in the query part of target.
  return post ? client.Post(target, headers, "", "text/plain") : client.Get(target, headers);
}

}  // namespace

bool SinkEvent::has(const std::string& key) const {
  return texts.count(key) != 0 || integers.count(key) != 0 || lists.count(key) != 0;
}

std::string SinkEvent::text(const std::string& key) const {
  auto it = texts.find(key);
  return it == texts.end() ? std::string() : it->second;
}

Result<SinkEvent> parseSinkEvent(std::string_view json) {
  SinkEvent ev;
  ev.json = std::string(json);
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (auto err = parser.parse(ev.json).get_object().get(obj)) {
    return {{}, Error::New(fmt::format("event {}: {}", json, simdjson::error_message(err)))};
  }
  for (auto [key, value] : obj) {
    const std::string name(key);
    std::string_view text;
    int64_t integer = 0;
    simdjson::dom::array list;
    // simdjson getters return an error code that is zero on success, so a negated get() means the
    // value had that type. The first type that fits picks the map.
    if (!value.get_string().get(text)) {
      // The view points into the parser's buffer, which dies with this function, so the text is
      // copied.
      ev.texts[name] = std::string(text);
    } else if (value.is_int64() && !value.get_int64().get(integer)) {
      ev.integers[name] = integer;
    } else if (!value.get_array().get(list)) {
      // The entry is created before any item is read, so an empty list is still found by has().
      std::vector<std::string>& items = ev.lists[name];
      for (simdjson::dom::element item : list) {
        if (item.get_string().get(text)) {
          return {{}, Error::New(fmt::format("event member {}: a list of texts only", name))};
        }
        items.emplace_back(text);
      }
    } else {
      // Doubles, booleans, null, nested objects and integers above the int64 range end here:
      // {"n":1.5} gives "event member n: unexpected number".
      return {{},
              Error::New(
                  fmt::format("event member {}: unexpected {}", name, jsonTypeName(value.type())))};
    }
  }
  return {std::move(ev), Error()};
}

Result<std::unique_ptr<SinkProcess>> SinkProcess::Start(SinkOptions options) {
  // Filled in before the move below, so the stored options_ hold the path that is really run.
  if (options.binary.empty()) options.binary = SINK_BINARY;
  // The object comes before the child, because the events file and the suppressions file live in
  // its temporary directory.
  std::unique_ptr<SinkProcess> sink(new SinkProcess(std::move(options)));
  const SinkOptions& o = sink->options_;
  sink->outPath_ = sink->dir_.file("events.jsonl");

  ProcessOptions po;
  // With port 0 the sink picks a free port, so sinks running side by side do not collide.
  po.args = {o.binary, "--listen", "127.0.0.1:0", "--out", sink->outPath_};
  if (!o.apiKey.empty()) po.args.insert(po.args.end(), {"--api-key", o.apiKey});
  if (!o.certPath.empty()) {
    po.args.insert(po.args.end(), {"--cert", o.certPath, "--key", o.keyPath});
  }
  // These come last, and the sink keeps the last value of a repeated option, so an extra argument
  // wins over those above.
  po.args.insert(po.args.end(), o.extraArgs.begin(), o.extraArgs.end());
  // Under ThreadSanitizer, the uninstrumented cpp-httplib library's thread-safe statics look
  // like races (TSan cannot see their fast path); they are not the code under test.
  std::string tsan = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
  // A suppressions entry from the environment is left alone. Otherwise ours is appended:
  // "halt_on_error=1" becomes "halt_on_error=1 suppressions=" and the path.
  if (tsan.find("suppressions=") == std::string::npos) {
    const std::string supp = sink->dir_.file("tsan.supp");
    writeFile(supp, "race:libcpp-httplib.so\n");
    po.env.push_back("TSAN_OPTIONS=" + tsan + (tsan.empty() ? "" : " ") + "suppressions=" + supp);
  }
  auto [process, err] = Process::Start(po);
  if (err) return {nullptr, Error::Wrap("starting ingest-sink", err)};
  sink->process_ = std::move(process);

  static const std::regex kListening(R"(^listening on (https?)://127\.0\.0\.1:([0-9]+)$)");
  auto line = sink->process_->waitForLine(kListening, kStartTimeout);
  if (!line) {
    sink->process_->stop();
    // The sink reports bad arguments and bind failures on stderr, so that text goes into the
    // message.
    return {nullptr, Error::New(fmt::format("ingest-sink did not start: {}",
                                            sink->process_->output(Stream::kStderr)))};
  }
  std::smatch m;
  // Searched again only to obtain the groups. They are iterators into line->text, so line must
  // outlive m.
  std::regex_search(line->text, m, kListening);
  sink->scheme_ = m[1];
  sink->port_ = std::stoi(m[2]);
  return {std::move(sink), Error()};
}

SinkProcess::~SinkProcess() {
  if (process_) process_->stop();
}

std::string SinkProcess::url() const {
  return fmt::format("{}://127.0.0.1:{}", scheme_, port_);
}

// Reads the whole file afresh on each call; a file that cannot be opened gives no lines.
std::vector<std::string> SinkProcess::eventLines() const {
  std::ifstream in(outPath_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> lines;
  // Only whole lines: the sink writes each batch with one write, but a reader may still
  // catch one in the middle.
  for (size_t start = 0, nl; (nl = content.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    // From "a\nb\nc" this yields a and b; c is left for a later call, once its newline is there.
    lines.emplace_back(content, start, nl - start);
  }
  return lines;
}

std::vector<SinkEvent> SinkProcess::events() const {
  std::vector<SinkEvent> out;
  for (const std::string& line : eventLines()) {
    auto [ev, err] = parseSinkEvent(line);
    if (err) {
      ADD_FAILURE() << err.message();
      continue;
    }
    out.push_back(std::move(ev));
  }
  return out;
}

// Polls the file every 10 ms. The count is checked before the deadline, so a timeout of 0 still
// gets one look.
bool SinkProcess::waitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (eventLines().size() >= n) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

size_t SinkProcess::heartbeats() const {
  return process_->countLines(std::regex("^heartbeat: "));
}

bool SinkProcess::waitForHeartbeats(size_t n, std::chrono::milliseconds timeout) {
  return process_->waitForLineCount(std::regex("^heartbeat: "), n, timeout);
}

// A batch whose answer is lost on purpose counts too, since the sink prints its line before it
// resets the connection.
size_t SinkProcess::batches() const {
  return process_->countLines(std::regex("^batch: "));
}

size_t SinkProcess::tooLarge() const {
  return process_->countLines(std::regex("^too large "));
}

Error SinkProcess::control(const std::string& query) {
  auto res = controlRequest(url(), options_.apiKey, true, "/control/mode?" + query);
  if (!res) return Error::New(fmt::format("sink control {}: {}", query, to_string(res.error())));
  if (res->status != 200) {
    return Error::New(fmt::format("sink control {}: status {}: {}", query, res->status, res->body));
  }
  return Error();
}

// Searches the answer as text instead of parsing it. With {"batches":3,"events":120,...} and the
// name events, strtoull starts behind "events": and stops at the comma, giving 120. The opening
// quote in the key keeps batches from matching inside gzip_batches.
Result<uint64_t> SinkProcess::stat(const std::string& name) const {
  auto res = controlRequest(url(), options_.apiKey, false, "/control/stats");
  if (!res || res->status != 200) return {0, Error::New("sink stats: no answer")};
  const std::string key = "\"" + name + "\":";
  const size_t at = res->body.find(key);
  if (at == std::string::npos) return {0, Error::New("sink stats: no " + name)};
  return {std::strtoull(res->body.c_str() + at + key.size(), nullptr, 10), {}};
}

Error SinkProcess::accept() {
  return control("accept");
}
Error SinkProcess::refuse(int status) {
  return control(fmt::format("refuse={}", status));
}
Error SinkProcess::refuse(int status, const std::string& retryAfter) {
  return control(fmt::format("refuse={}&retry-after={}", status, retryAfter));
}
Error SinkProcess::trickle(std::chrono::milliseconds everyByte) {
  return control(fmt::format("trickle-ms={}", everyByte.count()));
}
Error SinkProcess::hang() {
  return control("hang");
}
Error SinkProcess::reset() {
  return control("reset");
}
Error SinkProcess::loseAnswer() {
  return control("lose-answer");
}
Error SinkProcess::setDelay(std::chrono::milliseconds delay) {
  return control(fmt::format("delay-ms={}", delay.count()));
}
Error SinkProcess::setMaxBodyBytes(int64_t bytes) {
  return control(fmt::format("max-body-bytes={}", bytes));
}

ExitStatus SinkProcess::stop() {
  return process_->stop();
}

std::unique_ptr<SinkProcess> startSink(std::vector<std::string> extraArgs) {
  SinkOptions options;
  options.extraArgs = std::move(extraArgs);
  auto [sink, err] = SinkProcess::Start(std::move(options));
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot be used
  // in this function.
  EXPECT_FALSE(err) << err.message();
  // A structured binding is not moved implicitly on return, and a unique_ptr cannot be copied.
  return std::move(sink);
}

}  // namespace agent::testing
