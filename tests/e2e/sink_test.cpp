// The ingest sink itself: what it lets in, what it records, and its outage modes. The agent's
// end-to-end tests rely on all of it.

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/send/gzip.h"
#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kWait = seconds(10);

// Returns whatever pointer Start gave even when it failed: ASSERT_TRUE cannot be used in a
// function that returns a value, so the error is only recorded here. Each caller has to check the
// pointer itself before using it.
std::unique_ptr<SinkProcess> startSink(SinkOptions options = {}) {
  auto [sink, err] = SinkProcess::Start(std::move(options));
  EXPECT_FALSE(err) << err.message();
  // The move has to be written out. A structured binding is not moved implicitly on return, and a
  // unique_ptr cannot be copied.
  return std::move(sink);
}

constexpr const char* kEvents = "/v1/events";
constexpr const char* kHeartbeat = "/v1/heartbeat";
// The whole Authorization value, scheme included, since the tests vary the scheme and the spacing
// as well as the key.
constexpr const char* kKey = "Bearer test-key";
constexpr const char* kJson = "application/json";

// One request as plain data. The case tables fill it by position, so the order of the fields
// matters; contentEncoding stays last with a default so that four values are enough.
struct Post {
  std::string path;
  std::string body;
  std::string auth;  // empty: no Authorization header
  std::string contentType;
  std::string contentEncoding = "";  // empty: no Content-Encoding header
};

// The key and content type are good, so a refusal of such a post comes from its body or from the
// sink's mode or limit.
Post batch(std::string body) {
  return {kEvents, std::move(body), kKey, kJson};
}
// The command travels in the query string and the body stays empty: control("refuse=200") posts to
// /control/mode?refuse=200.
Post control(std::string query) {
  return {"/control/mode?" + query, "", kKey, "text/plain"};
}

SinkOptions withArgs(std::vector<std::string> args) {
  SinkOptions o;
  o.extraArgs = std::move(args);
  return o;
}

// The status of the answer, or -1 when there was none.
int post(httplib::Client& client, const Post& p) {
  httplib::Headers headers;
  // An empty value would still send a header, which is a different request from one without it;
  // the "no key" cases need it left out.
  if (!p.auth.empty()) headers.emplace("Authorization", p.auth);
  if (!p.contentEncoding.empty()) headers.emplace("Content-Encoding", p.contentEncoding);
  auto res = client.Post(p.path, headers, p.body, p.contentType);
  // No HTTP status is negative, so -1 cannot be mistaken for an answer; expectResets relies on
  // this to tell a cut connection from a refusal.
  return res ? res->status : -1;
}

// The cases run in order against one sink. Two of the thirteen expect 200, one batch and one
// heartbeat, and the checks after the loop show that the other eleven left no trace.
TEST(IngestSink, LetsInOnlyWellFormedBatchesWithTheKey) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  struct Case {
    const char* name;
    Post request;
    int status;
  };
  // Except where the key, the content type or the body is the point, a request is valid, so its
  // status has one cause. In "array of non-objects" the first element is a good event, yet it must
  // not be recorded: a batch is taken whole or not at all.
  const Case cases[] = {
      {"batch", batch(R"([{"Channel":"OPNsenseFilter","a":1}])"), 200},
      {"no key", {kEvents, R"([{"a":1}])", "", kJson}, 401},
      {"wrong key", {kEvents, R"([{"a":1}])", "Bearer other", kJson}, 401},
      {"two spaces", {kEvents, R"([{"a":1}])", "Bearer  test-key", kJson}, 401},
      {"not bearer", {kEvents, R"([{"a":1}])", "Basic test-key", kJson}, 401},
      {"object, not array", batch(R"({"a":1})"), 400},
      {"array of non-objects", batch(R"([{"a":1},2])"), 400},
      {"malformed", batch(R"([{"a":tru}])"), 400},
      {"empty body", batch(""), 400},
      {"not JSON content", {kEvents, R"([{"a":1}])", kKey, "text/plain"}, 415},
      {"heartbeat", {kHeartbeat, R"({"agent.id":"fw-1","agent.os":"opnsense"})", kKey, kJson}, 200},
      {"heartbeat without key", {kHeartbeat, "{}", "", kJson}, 401},
      {"heartbeat not an object", {kHeartbeat, "[]", kKey, kJson}, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(post(client, c.request), c.status) << c.name;

  ASSERT_TRUE(sink->waitForHeartbeats(1, kWait));
  EXPECT_EQ(sink->eventLines(), std::vector<std::string>{R"({"Channel":"OPNsenseFilter","a":1})"});
  EXPECT_EQ(sink->batches(), 1u);
  EXPECT_EQ(sink->heartbeats(), 1u);
  // Output lines reach the test apart from the HTTP answers, so they are waited for rather than
  // looked up at once.
  EXPECT_TRUE(sink->process().waitForLine("batch: 1 events (first Channel=OPNsenseFilter)", kWait));
  EXPECT_TRUE(sink->process().waitForLine("heartbeat: agent.id=fw-1 agent.os=opnsense", kWait));
}

// Each call compresses from scratch with the same setting, so equal input gives equal bytes. The
// wire_bytes check counts on that when it calls this again for the size.
std::string gzipped(std::string_view plain) {
  auto gzip = Gzip::New(1);
  EXPECT_FALSE(gzip.err);
  std::string out;
  EXPECT_FALSE(gzip.value->compress(plain, out));
  return out;
}

// Bodies in gzip are read as servers read them; an encoding it cannot read is refused with
// 415 rather than taken for JSON.
TEST(IngestSink, ReadsGzipBodiesAndRefusesOtherEncodings) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  const std::string first = R"([{"Channel":"OPNsenseFilter","n":1}])";
  const std::string second = R"([{"n":2},{"n":3}])";
  const std::string heartbeat = R"({"agent.id":"fw-1","agent.os":"opnsense"})";
  struct Case {
    const char* name;
    Post request;
    int status;
  };
  // The zstd case carries gzip data and the compress case plain JSON, so the 415 has to come from
  // the header and not from a failed parse. Where gzip is claimed for a plain body the encoding is
  // known and the content is bad, hence 400.
  const Case cases[] = {
      {"gzip batch", {kEvents, gzipped(first), kKey, kJson, "gzip"}, 200},
      {"identity batch", {kEvents, second, kKey, kJson, "identity"}, 200},
      {"gzip heartbeat", {kHeartbeat, gzipped(heartbeat), kKey, kJson, "gzip"}, 200},
      {"unknown encoding", {kEvents, gzipped(first), kKey, kJson, "zstd"}, 415},
      {"unknown encoding, plain body", {kEvents, first, kKey, kJson, "compress"}, 415},
      {"heartbeat, unknown encoding", {kHeartbeat, heartbeat, kKey, kJson, "x-custom"}, 415},
      {"gzip claimed, plain body", {kEvents, first, kKey, kJson, "gzip"}, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(post(client, c.request), c.status) << c.name;

  EXPECT_EQ(sink->eventLines(), (std::vector<std::string>{R"({"Channel":"OPNsenseFilter","n":1})",
                                                          R"({"n":2})", R"({"n":3})"}));
  auto wire = sink->stat("wire_bytes");
  ASSERT_FALSE(wire.err) << wire.err.message();
  // Counts bodies as they arrived, before unpacking: the compressed size of the first batch plus
  // the 17 bytes of the second. Heartbeats and refused batches add nothing.
  EXPECT_EQ(wire.value, gzipped(first).size() + second.size());
  auto gzipBatches = sink->stat("gzip_batches");
  ASSERT_FALSE(gzipBatches.err) << gzipBatches.err.message();
  // Neither the gzip heartbeat nor the refused batch that claimed gzip counts here.
  EXPECT_EQ(gzipBatches.value, 1u);
}

TEST(IngestSink, RecordsEveryEventAsOneMinifiedLineInOrder) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  // Escapes and non-ASCII text must reach the file unchanged; only whitespace between
  // tokens goes.
  ASSERT_EQ(post(client, batch("[ {\"s\" : \"a \\u003c b\", \"n\": -5},\n"
                               "  {\"l\": [\"x\", \"\\u00e9\"], \"u\":\"\xc3\xa9\"} ]")),
            200);
  ASSERT_EQ(post(client, batch(R"([{"i":3},{"i":4}])")), 200);
  ASSERT_TRUE(sink->waitForEvents(4, kWait));
  EXPECT_EQ(sink->eventLines(), (std::vector<std::string>{
                                    R"({"s":"a \u003c b","n":-5})",
                                    "{\"l\":[\"x\",\"\\u00e9\"],\"u\":\"\xc3\xa9\"}",
                                    R"({"i":3})",
                                    R"({"i":4})",
                                }));
  auto events = sink->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].text("s"), "a < b");
  EXPECT_EQ(events[0].integers.at("n"), -5);
  EXPECT_EQ(events[1].lists.at("l"), (std::vector<std::string>{"x", "\xc3\xa9"}));
  EXPECT_EQ(events[3].integers.at("i"), 4);

  EXPECT_TRUE(sink->stop().ok());
  EXPECT_TRUE(sink->process().waitForLine("stopped: 4 events in 2 batches, 0 heartbeats", kWait));
}

// Five connections send 20 batches of 10 events each, 1000 lines in all. Batches of different
// connections may interleave, but the ten lines of one batch must stay together.
TEST(IngestSink, KeepsEachBatchWholeUnderConcurrentConnections) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  constexpr int kConnections = 5;
  constexpr int kBatches = 20;
  // Hides the path constant of the same name inside this test; batch() is defined outside and
  // still posts to the path.
  constexpr int kEvents = 10;
  std::vector<std::future<int>> senders;
  for (int c = 0; c < kConnections; ++c) {
    // Without launch::async the library could defer the work until get() and run the senders one
    // after another. The connection number is captured by value because the loop changes it while
    // the threads run.
    senders.push_back(std::async(std::launch::async, [&, c] {
      httplib::Client client(sink->url());
      int failures = 0;
      for (int b = 0; b < kBatches; ++b) {
        std::string body = "[";
        for (int e = 0; e < kEvents; ++e) {
          // Doubled braces are literal ones and the first placeholder is the separator: connection
          // 1, batch 0, event 2 gives ,{"c":1,"b":0,"e":2}.
          body += fmt::format(R"({}{{"c":{},"b":{},"e":{}}})", e ? "," : "", c, b, e);
        }
        // Failures are counted and handed back through the future; a post without an answer (-1)
        // counts as one too.
        failures += post(client, batch(body + "]")) == 200 ? 0 : 1;
      }
      return failures;
    }));
  }
  for (auto& s : senders) EXPECT_EQ(s.get(), 0);

  auto events = sink->events();
  // Has to stop the test on a mismatch: the loop below reads ten entries from each step and would
  // run past the end of a shorter list.
  ASSERT_EQ(events.size(), size_t{kConnections * kBatches * kEvents});
  std::vector<int> nextBatch(kConnections, 0);
  for (size_t i = 0; i < events.size(); i += kEvents) {
    const int c = static_cast<int>(events[i].integers.at("c"));
    // A connection sends its next batch only after the answer to the last, so its batch numbers
    // must appear as 0, 1, 2 and so on, whatever other connections put in between.
    EXPECT_EQ(events[i].integers.at("b"), nextBatch[c]++) << "batches of one connection in order";
    for (int e = 0; e < kEvents; ++e) {
      EXPECT_EQ(events[i + e].integers.at("c"), c) << "line " << i + e;
      EXPECT_EQ(events[i + e].integers.at("e"), e) << "line " << i + e;
    }
  }
}

TEST(IngestSink, RefusesUntilToldToAcceptAgain) {
  auto sink = startSink(withArgs({"--refuse", "503"}));
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  // Posted directly because post() keeps only the status and the reason phrase is checked too.
  auto res = client.Post(kEvents, {{"Authorization", kKey}}, R"([{"a":1}])", kJson);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->reason, "Service Unavailable");
  EXPECT_EQ(post(client, {kHeartbeat, "{}", kKey, kJson}), 503);

  // The sink's control calls return an error, so false means success. The key sent next is the
  // right one, which shows that this 401 comes from the mode and not from the key check.
  ASSERT_FALSE(sink->refuse(401));
  EXPECT_EQ(post(client, batch(R"([{"a":1}])")), 401);
  ASSERT_FALSE(sink->accept());
  EXPECT_EQ(post(client, batch(R"([{"a":1}])")), 200);
  EXPECT_EQ(sink->eventLines().size(), 1u);
}

TEST(IngestSink, HangHoldsRequestsUntilTheModeChanges) {
  auto sink = startSink(withArgs({"--hang"}));
  ASSERT_TRUE(sink);
  auto held = std::async(std::launch::async, [&] {
    httplib::Client client(sink->url());
    // Has to outlast the wait for the "hanging" line (up to 10 s) and the 200 ms after it, or the
    // client would give up before the sink lets go.
    client.set_read_timeout(seconds(30));
    return post(client, batch(R"([{"a":1}])"));
  });
  // Makes sure the request is already held. Without this wait, accept() could overtake it and the
  // batch would be answered 200.
  ASSERT_TRUE(sink->process().waitForLine("hanging /v1/events", kWait));
  EXPECT_EQ(held.wait_for(milliseconds(200)), std::future_status::timeout);

  ASSERT_FALSE(sink->accept());
  EXPECT_EQ(held.get(), 503);  // a held request is never recorded
  httplib::Client client(sink->url());
  EXPECT_EQ(post(client, batch(R"([{"a":2}])")), 200);
  EXPECT_EQ(sink->eventLines(), std::vector<std::string>{R"({"a":2})"});
}

// A reset leaves the client without an answer; "reset" records nothing, "lose-answer" records
// the batch first, as a server whose answer is lost on the way would.
void expectResets(SinkProcess& sink, httplib::Client& client) {
  ASSERT_FALSE(sink.reset());
  EXPECT_EQ(post(client, batch(R"([{"a":1}])")), -1);
  EXPECT_EQ(post(client, {kHeartbeat, "{}", kKey, kJson}), -1);
  ASSERT_FALSE(sink.loseAnswer());
  EXPECT_EQ(post(client, batch(R"([{"a":2}])")), -1);
  ASSERT_FALSE(sink.accept());
  EXPECT_EQ(post(client, batch(R"([{"a":3}])")), 200);
  // The batch with 1 was cut off before recording; the one with 2 was recorded although its client
  // saw no answer.
  EXPECT_EQ(sink.eventLines(), (std::vector<std::string>{R"({"a":2})", R"({"a":3})"}));
  EXPECT_TRUE(sink.process().waitForLine("reset /v1/heartbeat", kWait));
  // One from reset and one from lose-answer: both modes print the same line.
  EXPECT_EQ(sink.process().countLines(std::regex("^reset /v1/events$")), 2u);
}

TEST(IngestSink, ResetsConnectionsBeforeOrAfterRecording) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  expectResets(*sink, client);
}

TEST(IngestSink, ResetsTlsConnections) {
  // OpenSSL writes with write(2): a write to the reset connection must not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the sink and the client so that it is destroyed after them; the certificate
  // files live in it.
  TempDir dir;
  TestPki pki = makeTestPki(dir.path().string());
  SinkOptions options;
  options.certPath = pki.serverCert;
  options.keyPath = pki.serverKey;
  auto sink = startSink(options);
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  // The certificate comes from the test's own CA, which the client must be told to trust. A failed
  // handshake would also give -1 and look like a reset; the 200 at the end of expectResets rules
  // that out.
  client.set_ca_cert_path(pki.caCert.c_str());
  client.enable_server_certificate_verification(true);
  expectResets(*sink, client);
}

TEST(IngestSink, AnswersTooLargeBodiesWith413) {
  auto sink = startSink(withArgs({"--max-body-bytes", "20"}));
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  const std::string small = R"([{"a":1}])";               // 9 bytes
  const std::string exactly = R"([{"a":"0123456789"}])";  // 20 bytes
  const std::string over = R"([{"a":"0123456789a"}])";    // 21 bytes
  ASSERT_EQ(exactly.size(), 20u);
  EXPECT_EQ(post(client, batch(small)), 200);
  EXPECT_EQ(post(client, batch(exactly)), 200);
  auto res = client.Post(kEvents, {{"Authorization", kKey}}, over, kJson);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->reason, "Payload Too Large");
  // The limit holds for heartbeats as well, with the same status.
  EXPECT_EQ(post(client, {kHeartbeat, R"({"agent.id":"fw-1","agent.os":"opnsense"})", kKey, kJson}),
            413);
  EXPECT_EQ(sink->eventLines().size(), 2u);
  EXPECT_TRUE(sink->process().waitForLine("too large /v1/events: 21 bytes (at most 20)", kWait));
  // The heartbeat's line may still be on its way through the pipe.
  EXPECT_TRUE(sink->process().waitForLineCount(std::regex("^too large "), 2, kWait));
  EXPECT_EQ(sink->tooLarge(), 2u);

  // Switched at run time, and kept across a change of mode.
  ASSERT_FALSE(sink->setMaxBodyBytes(0));
  EXPECT_EQ(post(client, batch(over)), 200);
  // Nine is exactly the size of the small body, and the limit is inclusive. After refuse and
  // accept, small passes and the 20-byte body gets 413, which shows that the limit survived both
  // changes of mode.
  ASSERT_FALSE(sink->setMaxBodyBytes(9));
  ASSERT_FALSE(sink->refuse(503));
  EXPECT_EQ(post(client, batch(small)), 503);
  ASSERT_FALSE(sink->accept());
  EXPECT_EQ(post(client, batch(small)), 200);
  EXPECT_EQ(post(client, batch(exactly)), 413);
  // One command can set both the mode and the limit.
  EXPECT_EQ(post(client, control("accept&max-body-bytes=100")), 200);
  EXPECT_EQ(post(client, batch(exactly)), 200);
  EXPECT_EQ(post(client, control("max-body-bytes=-1")), 400);
  // Small, exactly, over, small and exactly again; the posts answered 413 or 503 are not among
  // them.
  EXPECT_EQ(sink->eventLines().size(), 5u);
  EXPECT_TRUE(sink->stop().ok());
  EXPECT_TRUE(sink->process().waitForLine("stopped: 5 events in 5 batches, 0 heartbeats", kWait));
}

// Refused commands must leave the mode alone: 200 is not accepted as a refusal status, "sleep" is
// unknown, and accept&hang names two modes at once.
TEST(IngestSink, ControlNeedsTheKeyAndAKnownMode) {
  auto sink = startSink();
  ASSERT_TRUE(sink);
  httplib::Client client(sink->url());
  EXPECT_EQ(post(client, {"/control/mode?refuse=503", "", "", "text/plain"}), 401);
  EXPECT_EQ(post(client, control("refuse=200")), 400);
  EXPECT_EQ(post(client, control("sleep")), 400);
  EXPECT_EQ(post(client, control("accept&hang")), 400);
  EXPECT_EQ(post(client, batch(R"([{"a":1}])")), 200);  // still accepting
}

TEST(IngestSink, ServesHttpsAndStopsOnSigint) {
  TempDir dir;
  TestPki pki = makeTestPki(dir.path().string());
  SinkOptions options;
  options.certPath = pki.serverCert;
  options.keyPath = pki.serverKey;
  auto sink = startSink(options);
  ASSERT_TRUE(sink);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // port varies.
  EXPECT_EQ(sink->url().rfind("https://127.0.0.1:", 0), 0u) << sink->url();
  httplib::Client client(sink->url());
  client.set_ca_cert_path(pki.caCert.c_str());
  client.enable_server_certificate_verification(true);
  EXPECT_EQ(post(client, batch(R"([{"a":1}])")), 200);

  // A keep-alive connection still open must not hold the stop up.
  ASSERT_FALSE(sink->process().signal(SIGINT));
  auto status = sink->process().wait(seconds(5));
  ASSERT_TRUE(status);
  // An exit status of success shows that the signal was handled and did not kill the process.
  EXPECT_TRUE(status->ok()) << status->describe();
}

TEST(IngestSink, BadCommandLineExitsWithStatus2) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--refuse", "200"},
                                                                {"--listen", "nowhere"},
                                                                {"--cert", "c.pem"},
                                                                {"--max-body-bytes", "-5"},
                                                                {"--bogus"}}) {
    ProcessOptions po;
    po.args = {SINK_BINARY};
    po.args.insert(po.args.end(), args.begin(), args.end());
    // An error here means the program could not be started. A bad option shows only later, in the
    // exit status.
    auto [proc, err] = Process::Start(po);
    ASSERT_FALSE(err) << err.message();
    auto status = proc->wait(kWait);
    ASSERT_TRUE(status);
    // Compares the exact text, so a crash or another failing status does not pass for a rejected
    // command line.
    EXPECT_EQ(status->describe(), "exit status 2") << args[0];
    EXPECT_TRUE(proc->waitForLine("ingest-sink:", kWait, Stream::kStderr)) << args[0];
  }
}

}  // namespace
}  // namespace agent::testing
