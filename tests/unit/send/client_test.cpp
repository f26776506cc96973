/*
 * Drives Client over real sockets against a local test server, and checks both the request the
 * server recorded and the Error the client made of the outcome. A test fills a Config, builds a
 * client from it, and has the client prepare a transfer; MultiPoster runs that transfer in a curl
 * multi handle and passes the result code to the client's finish, which gives the Error.
 * Connections belong to the poster and not to the client, so the tests about connection reuse keep
 * one poster across requests, and different clients can meet in one poster. The TLS tests share
 * certificates made once for their suite.
 */
#include "common/send/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/event/event.h"
#include "common/event/json_writer.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/tls_certs.h"

namespace agent {
namespace {

using agent::testing::RecordedRequest;
using agent::testing::TempDir;
using agent::testing::TestPki;
using agent::testing::TestServer;
using agent::testing::TestServerOptions;
using agent::testing::writeFile;
using namespace std::chrono_literals;

// configFor puts this in the settings and expectNoKey searches errors for the exact text, so it
// has to be distinctive enough never to occur in an error by chance.
constexpr const char* kApiKey = "k3y-s3cr3t-0123456789";

// Fields not set here keep Config's own defaults. Tests change single fields on the returned copy
// before they build a client from it.
Config configFor(const std::string& url) {
  Config cfg;
  cfg.ServerURL = url;
  cfg.APIKey = kApiKey;
  cfg.AgentID = "site-7";
  return cfg;
}

// For settings that must be accepted. The expectation records a failure but does not return, and
// NewClient gives a null value along with an error, so tests that expect a refusal call
// Client::NewClient themselves.
std::unique_ptr<Client> newClient(const Config& cfg, ClientOptions options = {}) {
  auto made = Client::NewClient(cfg, "opnsense", std::move(options));
  EXPECT_FALSE(made.err) << made.err.message();
  return std::move(made.value);
}

ClientOptions timeLimit(std::chrono::milliseconds timeout) {
  ClientOptions options;
  options.timeout = timeout;
  return options;
}

// Replaces the system's root store with a file, so that whether a server is trusted does not
// depend on the machine the tests run on.
ClientOptions systemRoots(const std::string& file) {
  ClientOptions options;
  options.systemRootsFile = file;
  return options;
}

// Every failure, whatever its kind, must keep the key out of its text.
void expectNoKey(const Error& err) {
  EXPECT_EQ(err.message().find(kApiKey), std::string::npos) << err.message();
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
  // The port number is read first, then the server is destroyed on return and stops listening. The
  // port was therefore usable a moment ago, and a connection to it is now refused.
  TestServer server;
  return server.port();
}

// Runs a client's requests as the sender does: prepared by the client, in one multi handle
// that keeps its connections from one request to the next, any number at once.
class MultiPoster {
 public:
  MultiPoster() : multi_(curl_multi_init()) {}
  // Closes the connections kept between requests. together() takes every easy handle out before it
  // returns, so none is still attached here. Copying is deleted because two owners would clean up
  // the same handle twice.
  ~MultiPoster() { curl_multi_cleanup(multi_); }
  MultiPoster(const MultiPoster&) = delete;
  MultiPoster& operator=(const MultiPoster&) = delete;

  Error events(const Client& client, const std::vector<Event>& events) {
    return run(client, eventsTransfer(client, events));
  }
  Error heartbeat(const Client& client) { return run(client, client.prepareHeartbeat()); }

  // Static because it needs no multi handle: a test can build several transfers first and start
  // them together. The body comes from the same appendEventsJson that tests use for their expected
  // text, so comparing the two shows that sending changed nothing, not that the JSON itself is
  // right.
  static std::unique_ptr<Client::Transfer> eventsTransfer(const Client& client,
                                                          const std::vector<Event>& events) {
    std::string body;
    appendEventsJson(body, events);
    return client.prepareEvents(std::move(body));
  }

  // A vector filled by push_back, since a unique_ptr cannot be copied out of an initializer list.
  Error run(const Client& client, std::unique_ptr<Client::Transfer> transfer) {
    std::vector<std::unique_ptr<Client::Transfer>> one;
    one.push_back(std::move(transfer));
    return together(client, std::move(one)).at(0);
  }

  // Runs the transfers at the same time, each to its end; their outcomes, in order.
  std::vector<Error> together(const Client& client,
                              std::vector<std::unique_ptr<Client::Transfer>> transfers) {
    // One slot for each transfer, so outcomes keep the order of the input whatever order the
    // transfers end in.
    std::vector<Error> out(transfers.size());
    size_t left = 0;
    for (const auto& t : transfers) {
      EXPECT_EQ(curl_multi_add_handle(multi_, t->handle()), CURLM_OK);
      ++left;
    }
    // Counts outcomes collected, not transfers still running: a transfer that has stopped running
    // still has a message to read, and leaving the loop on running == 0 alone could lose it. Each
    // pass moves all transfers on, drains the finished ones, then waits.
    while (left > 0) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The handle and the result are copied out before the handle is removed, because the
        // message libcurl returned does not outlive curl_multi_remove_handle.
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        curl_multi_remove_handle(multi_, easy);
        // The message names only the easy handle, so the transfer it belongs to is found by
        // comparing handles. With three transfers where the last ends first, its outcome still
        // lands in out[2].
        for (size_t i = 0; i < transfers.size(); ++i) {
          if (transfers[i]->handle() == easy) out[i] = client.finish(*transfers[i], result);
        }
        --left;
      }
      // Sleeps until a socket is ready or a libcurl timer is due, 100 ms at most, so the loop does
      // not spin and time limits are still noticed on the next perform. Skipped once the last
      // outcome is in, to return without delay.
      if (left > 0) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    return out;
  }

 private:
  CURLM* multi_;
};

// The poster lives for this one call and takes its connection with it, so each call connects anew.
// Tests that count connections need a MultiPoster of their own.
Error postHeartbeat(const Client& client) {
  MultiPoster poster;
  return poster.heartbeat(client);
}

// Source ports count up from 51515, so three events carry 51515, 51516 and 51517 and a lost or
// repeated one shows in the body. The title has <, > and & in it, and one key has a dot. A test
// that compares bodies serialises the same vector it sends instead of calling this twice.
std::vector<Event> someEvents(size_t n) {
  std::vector<Event> events;
  for (size_t i = 0; i < n; ++i) {
    Event e = NewEvent("Suricata", "suricata");
    e.SetAgent("site-7", "opnsense", "fw1");
    e.Set("src_ip", "203.0.113.7");
    e.Set("src_port", int64_t(51515 + i));
    e.Set("rule.title", "Example <exploit> & attempt");
    events.push_back(std::move(e));
  }
  return events;
}

TEST(ClientTest, EventsGoOutWithExactlyTheHeadersAndBody) {
  TestServer server;
  auto client = newClient(configFor(server.url()));
  // Over 1 KiB, where libcurl would otherwise ask for 100-continue.
  std::vector<Event> events = someEvents(20);
  std::string expected;
  appendEventsJson(expected, events);
  // Guards the check on Expect further down: with a smaller body that header would be absent
  // anyway, and its absence would prove nothing.
  ASSERT_GT(expected.size(), 1024u);

  MultiPoster poster;
  Error err = poster.events(*client, events);
  ASSERT_FALSE(err) << err.message();

  ASSERT_EQ(server.requestCount(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/events");
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));
  EXPECT_EQ(r.headerCount("Content-Type"), 1u);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.headerCount("Authorization"), 1u);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kApiKey);
  // The whole body goes at once under a known length: no pause for the server's consent, no
  // chunked encoding, and no header beyond what the client means to send.
  EXPECT_EQ(r.headerCount("Expect"), 0u);
  EXPECT_EQ(r.headerCount("Transfer-Encoding"), 0u);
  EXPECT_EQ(r.headerCount("Cookie"), 0u);
}

TEST(ClientTest, HeartbeatBodyIsExact) {
  TestServer server;
  auto client = newClient(configFor(server.url()));
  Error err = postHeartbeat(*client);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(server.requestCount(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.path, "/v1/heartbeat");
  // The id comes from the Config and the system name from NewClient's second argument. The text is
  // compared whole, so key order and spacing count too.
  EXPECT_EQ(r.body, R"({"agent.id":"site-7","agent.os":"opnsense"})");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
}

// The test server's HTTP library inflates the body with zlib: what it records is what a
// server reads.
TEST(ClientTest, GzipEventsInflateToThePlainBodyAndHeartbeatsStayPlain) {
  TestServer server;
  // The lowest level accepted, a middle one and the highest. Level 12 is past zlib's own top level
  // of 9, yet zlib must still be able to read the result. The level is part of the Config, so each
  // one needs a new client.
  for (int level : {1, 6, 12}) {
    SCOPED_TRACE(level);
    Config cfg = configFor(server.url());
    cfg.Compression = "gzip";
    cfg.CompressionLevel = level;
    auto client = newClient(cfg);
    std::vector<Event> events = someEvents(50);
    std::string expected;
    appendEventsJson(expected, events);
    // The server outlives the rounds and keeps all requests, so each round finds its own two from
    // this index: 0, 2, then 4.
    const size_t before = server.requestCount();
    MultiPoster poster;
    ASSERT_FALSE(poster.events(*client, events));
    ASSERT_FALSE(poster.heartbeat(*client));
    ASSERT_EQ(server.requestCount(), before + 2);

    RecordedRequest batch = server.requests()[before];
    EXPECT_EQ(batch.body, expected);
    EXPECT_EQ(batch.headerCount("Content-Encoding"), 1u);
    EXPECT_EQ(batch.header("Content-Encoding"), "gzip");
    EXPECT_EQ(batch.header("Content-Type"), "application/json");
    // Content-Length counts the compressed bytes sent, while the recorded body is already
    // inflated. Fifty nearly equal events must shrink to less than a quarter, which a body sent
    // uncompressed could not pass.
    const size_t wire = std::stoul(batch.header("Content-Length"));
    EXPECT_LT(wire, expected.size() / 4);

    RecordedRequest heartbeat = server.requests()[before + 1];
    EXPECT_EQ(heartbeat.path, "/v1/heartbeat");
    EXPECT_EQ(heartbeat.headerCount("Content-Encoding"), 0u);
    EXPECT_EQ(heartbeat.header("Content-Length"), std::to_string(heartbeat.body.size()));
  }
}

TEST(ClientTest, CompressionSettingsThatCannotBeUsedStopNewClient) {
  struct Case {
    std::string compression;
    int64_t level;
    std::string error;  // empty: accepted
  };
  // A level out of range is reported as the nearest value outside it, not as given: -3 shows as 0,
  // and 2^40, which does not fit in 32 bits, shows as 13.
  const Case cases[] = {
      {"none", 99, ""},                         // the level is not looked at without gzip
      {"gzip", Config().CompressionLevel, ""},  // the default level
      {"gzip", 12, ""},
      // The configuration gives the defaults: the client takes no 0 or empty for them.
      {"gzip", 0, "compression_level: gzip level 0 is not between 1 and 12"},
      {"gzip", -3, "compression_level: gzip level 0 is not between 1 and 12"},
      {"", 1, R"(compression "" is not one of "none", "gzip")"},
      {"gzip", 13, "compression_level: gzip level 13 is not between 1 and 12"},
      {"gzip", int64_t{1} << 40, "compression_level: gzip level 13 is not between 1 and 12"},
      {"br", 1, R"(compression "br" is not one of "none", "gzip")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compression);
    Config cfg = configFor("http://127.0.0.1:1");
    cfg.Compression = c.compression;
    cfg.CompressionLevel = c.level;
    auto made = Client::NewClient(cfg, "opnsense");
    EXPECT_EQ(made.err.message(), c.error);
    // Exactly one of the two is set: a client when no error is expected, and a null value with
    // every error.
    EXPECT_EQ(made.value == nullptr, !c.error.empty());
  }
}

TEST(ClientTest, ServerUrlIsJoinedAsText) {
  TestServer server;
  // The path is appended without looking at how the URL ends: a base ending in "/" plus
  // "/v1/events" gives a path with two slashes, which the server must see unchanged.
  auto client = newClient(configFor(server.url() + "/"));
  MultiPoster poster;
  ASSERT_FALSE(poster.events(*client, someEvents(1)));
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].path, "//v1/events");
}

TEST(ClientTest, StatusBelow300IsSuccessAnyOtherIsRefusal) {
  struct Case {
    int status;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {200, ""},
      {204, ""},
      {299, ""},
      {300, "/v1/heartbeat: server returned 300 Multiple Choice"},     // as this server spells it
      {307, "/v1/heartbeat: server returned 307 Temporary Redirect"},  // not followed
      {401, "/v1/heartbeat: server returned 401 Unauthorized"},
      {503, "/v1/heartbeat: server returned 503 Service Unavailable"},
  };
  TestServer server;
  auto client = newClient(configFor(server.url()));
  MultiPoster poster;
  // Each case must add exactly one request. A redirect that was followed, or a refusal that was
  // retried, would push the count past it.
  size_t sent = 0;
  for (const Case& c : cases) {
    server.setStatus(c.status);
    Error err = poster.heartbeat(*client);
    EXPECT_EQ(err.message(), c.error) << c.status;
    EXPECT_EQ(err.failed(), *c.error != '\0') << c.status;
    EXPECT_EQ(server.requestCount(), ++sent) << c.status;
  }
}

TEST(ClientTest, NoAnswerIsTheTransportError) {
  const int port = closedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto client = newClient(configFor(url));
  MultiPoster poster;
  Error err = poster.events(*client, someEvents(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("Post \"" + url + "/v1/events\": ")) << err.message();
  EXPECT_NE(err.message().find(std::to_string(port)), std::string::npos) << err.message();
  expectNoKey(err);
}

// server_url may carry a secret besides the key: a user part, or a token in its query or
// fragment. None reaches an error text, whether the request fails in the transport or
// before it.
TEST(ClientTest, SecretsInServerUrlAreRedacted) {
  // Nothing listens here, so the http cases fail while connecting; the ftp case is refused
  // earlier, for its scheme. Both ways of failing have to hide the same parts.
  const std::string hostPort = "127.0.0.1:" + std::to_string(closedPort());
  struct Case {
    std::string serverUrl;
    std::string shown;  // as the error shows the heartbeat's URL
  };
  const Case cases[] = {
      {"http://agent:hunter2@" + hostPort, "http://xxxxx@" + hostPort + "/v1/heartbeat"},
      {"http://hunter2@" + hostPort, "http://xxxxx@" + hostPort + "/v1/heartbeat"},
      {"http://" + hostPort + "/ingest?token=hunter2",
       "http://" + hostPort + "/ingest?xxxxx/v1/heartbeat"},
      {"http://" + hostPort + "?hunter2#frag", "http://" + hostPort + "?xxxxx#xxxxx/v1/heartbeat"},
      {"http://agent:hunter2@" + hostPort + "/?token=hunter2",
       "http://xxxxx@" + hostPort + "/?xxxxx/v1/heartbeat"},
      {"ftp://" + hostPort + "?token=hunter2", "ftp://" + hostPort + "?xxxxx/v1/heartbeat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serverUrl);
    Error err = postHeartbeat(*newClient(configFor(c.serverUrl)));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with("Post \"" + c.shown + "\": ")) << err.message();
    EXPECT_EQ(err.message().find("hunter2"), std::string::npos) << err.message();
    // The path is joined as text even after a query or fragment, and only the part from server_url
    // is masked. "/ingest?token=hunter2" therefore shows as "/ingest?xxxxx/v1/heartbeat", with the
    // path still readable.
    EXPECT_EQ(redactUrl(c.serverUrl) + "/v1/heartbeat", c.shown);
  }
}

TEST(ClientTest, RequestThatCannotBeBuiltIsRefusedBeforeSending) {
  TestServer server;
  const std::string url = server.url();
  struct Case {
    std::string serverUrl;
    std::string apiKey;
    std::string error;
  };
  // Starts with the quote that closes the URL. The error names the header but not its value, since
  // the value is the key. The case with a NUL gives its length, 8, because a string built from the
  // bare literal would end at the NUL and hold a valid key.
  const std::string badKey = R"(": invalid header field value for "Authorization")";
  const Case cases[] = {
      {url, "key\r\nX-Injected: 1", "Post \"" + url + "/v1/heartbeat" + badKey},
      {url, "key\nX-Injected: 1", "Post \"" + url + "/v1/heartbeat" + badKey},
      {url, std::string("key\0tail", 8), "Post \"" + url + "/v1/heartbeat" + badKey},
      {url, "key\x7f", "Post \"" + url + "/v1/heartbeat" + badKey},
      {"ftp://127.0.0.1", kApiKey,
       R"(Post "ftp://127.0.0.1/v1/heartbeat": unsupported protocol scheme "ftp")"},
      {"127.0.0.1:1", kApiKey,
       R"(Post "127.0.0.1:1/v1/heartbeat": unsupported protocol scheme "")"},
  };
  for (const Case& c : cases) {
    Config cfg = configFor(c.serverUrl);
    cfg.APIKey = c.apiKey;
    auto client = newClient(cfg);
    Error err = postHeartbeat(*client);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(err.message().find(c.apiKey), std::string::npos) << err.message();
  }
  // A URL with a line break is refused by libcurl, and the error keeps it on one line.
  auto client = newClient(configFor(url + "\r\nX-Injected: 1"));
  Error err = postHeartbeat(*client);
  EXPECT_TRUE(err.message().starts_with("Post \"" + url + "\\r\\nX-Injected: 1/v1/heartbeat\": "))
      << err.message();
  // Checked once for all the cases above: none of them may have reached the server, not even in
  // part.
  EXPECT_EQ(server.requestCount(), 0u);
}

// Tab is a control character that HTTP allows inside a header value, so the check that refuses CR,
// LF, NUL and DEL has to let it through.
TEST(ClientTest, TabInApiKeyIsSentAsIs) {
  TestServer server;
  Config cfg = configFor(server.url());
  cfg.APIKey = "a\tb";
  ASSERT_FALSE(postHeartbeat(*newClient(cfg)));
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer a\tb");
}

TEST(ClientTest, ProxyEnvironmentIsIgnored) {
  TestServer server;
  // A proxy that refuses connections: if any of these variables were obeyed, the request would
  // fail though the server itself is up.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"})
    setenv(name, proxy.c_str(), 1);
  Error err = postHeartbeat(*newClient(configFor(server.url())));
  // Unset before the result is checked, so the variables do not leak into later tests of the same
  // process.
  for (const char* name : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(name);
  EXPECT_FALSE(err) << err.message();
}

TEST(ClientTest, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  TestServer server;
  server.setHang(true);
  auto client = newClient(configFor(server.url()), timeLimit(1s));
  const auto start = std::chrono::steady_clock::now();
  Error err = postHeartbeat(*client);
  ASSERT_TRUE(err);
  // Not before the limit: libcurl's timers in a multi handle run in whole milliseconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s - 2ms);
  EXPECT_TRUE(err.message().starts_with("Post \"" + server.url() + "/v1/heartbeat\": "))
      << err.message();
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  // The request did arrive, so the time ran out waiting for the answer and not while connecting.
  EXPECT_EQ(server.requestCount(), 1u);
  expectNoKey(err);
}

TEST(ClientTest, DefaultTimeLimitIsFifteenSeconds_Slow) {
  TestServer server;
  server.setHang(true);
  auto client = newClient(configFor(server.url()));
  const auto start = std::chrono::steady_clock::now();
  Error err = postHeartbeat(*client);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  EXPECT_GE(took, 15s - 2ms);  // as above: whole milliseconds
  // The upper bound leaves room for a slow machine and still fails if the limit were twice as
  // long.
  EXPECT_LT(took, 30s);
}

TEST(ClientTest, ConsecutivePostsReuseOneConnection) {
  TestServer server;
  auto client = newClient(configFor(server.url()));
  MultiPoster poster;
  for (int i = 0; i < 3; ++i) {
    Error err = i % 2 ? poster.heartbeat(*client) : poster.events(*client, someEvents(2));
    ASSERT_FALSE(err) << err.message();
  }
  // A refusal leaves the connection usable too.
  server.setStatus(503);
  EXPECT_TRUE(poster.heartbeat(*client));
  server.setStatus(200);
  EXPECT_FALSE(poster.heartbeat(*client));
  // Three posts in the loop, the refused heartbeat and the one after it.
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

TEST(ClientTest, ConcurrentPostsUseSeparateConnections) {
  constexpr size_t kPosts = 4;
  TestServer server;
  // Hold every answer until all posts are in the server at once.
  std::mutex mu;
  std::condition_variable cv;
  size_t arrived = 0;
  server.setResponder([&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // The wait is bounded so that posts sent one after another make the test fail instead of
    // hanging it. Its 10s is below the client's default limit of 15s, so an answer can still
    // arrive in time.
    cv.wait_for(lock, 10s, [&] { return arrived >= kPosts; });
    return 200;
  });
  auto client = newClient(configFor(server.url()));
  MultiPoster poster;

  auto postAtOnce = [&] {
    std::vector<std::unique_ptr<Client::Transfer>> transfers;
    for (size_t i = 0; i < kPosts; ++i) {
      transfers.push_back(MultiPoster::eventsTransfer(*client, someEvents(3)));
    }
    int failures = 0;
    for (const Error& err : poster.together(*client, std::move(transfers)))
      failures += err.failed();
    return failures;
  };
  EXPECT_EQ(postAtOnce(), 0);
  EXPECT_EQ(server.connectionCount(), kPosts);

  // The connections stay open for the next round.
  server.setResponder({});
  // All four are added before any of them starts, so each takes one of the idle connections. A
  // connection count still at four shows that this round opened none.
  EXPECT_EQ(postAtOnce(), 0);
  EXPECT_EQ(server.requestCount(), 2 * kPosts);
  EXPECT_EQ(server.connectionCount(), kPosts);
}

class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once, as every test can use the same certificates. The directory comes first because
    // the certificates are written into it, and goes last for the same reason. Tests add files of
    // their own here under distinct names.
    dir_ = new TempDir;
    pki_ = new TestPki(agent::testing::makeTestPki(dir_->path().string()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  static TestServerOptions httpsOptions() { return {pki_->serverCert, pki_->serverKey}; }

  static TempDir* dir_;
  static TestPki* pki_;
};

TempDir* ClientTlsTest::dir_ = nullptr;
TestPki* ClientTlsTest::pki_ = nullptr;

TEST_F(ClientTlsTest, TrustsExactlyTheConfiguredRoots) {
  // The reader has to pass over a PEM block that is not a certificate and go on to the CA after
  // it.
  const std::string keyThenCa = dir_->file("key-then-ca.pem");
  writeFile(keyThenCa,
            agent::testing::readFile(pki_->serverKey) + agent::testing::readFile(pki_->caCert));
  // A configured file replaces the system's store and does not add to it: with another CA in the
  // file the server is refused, even when the system would trust it. The system's roots count only
  // when the path is empty, and neither counts when verification is off.
  struct Case {
    const char* name;
    std::string caCertPath;
    std::string systemRoots;  // stands in for the system's store
    bool insecure;
    bool accepted;
  };
  const std::string& ca = pki_->caCert;
  const std::string& unrelated = pki_->unrelatedCaCert;
  const Case cases[] = {
      {"file holds the CA", ca, unrelated, false, true},
      {"file holds another CA; the system would trust", unrelated, ca, false, false},
      {"no file, system trusts", "", ca, false, true},
      {"no file, system does not trust", "", unrelated, false, false},
      {"file holds the server's own certificate", pki_->serverCert, unrelated, false, true},
      {"key block before the CA", keyThenCa, unrelated, false, true},
      {"verification off, file holds another CA", unrelated, unrelated, true, true},
      {"verification off, no file", "", unrelated, true, true},
  };
  TestServer server(httpsOptions());
  // Twice, in one multi handle, so that each client's requests meet connections made under
  // the others' roots.
  MultiPoster poster;
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      Config cfg = configFor(server.url());
      cfg.CACertPath = c.caCertPath;
      cfg.InsecureSkipVerify = c.insecure;
      auto client = newClient(cfg, systemRoots(c.systemRoots));
      Error err = poster.heartbeat(*client);
      EXPECT_EQ(err.failed(), !c.accepted) << c.name << ": " << err.message();
      if (err) {
        EXPECT_TRUE(err.message().starts_with("Post \"" + server.url() + "/v1/heartbeat\": "))
            << err.message();
        // Shows that verification caused the failure, and not a refused connection or a time
        // limit.
        EXPECT_NE(err.message().find("certificate"), std::string::npos) << err.message();
        expectNoKey(err);
      }
    }
  }
}

// The connections of a multi handle are open to every transfer in it: one made under one
// client's roots must never carry a request of a client that would not trust the server.
TEST_F(ClientTlsTest, ClientsSharingAMultiHandleKeepTheirOwnRoots) {
  TestServer server(httpsOptions());
  Config trusted = configFor(server.url());
  trusted.CACertPath = pki_->caCert;
  Config untrusted = configFor(server.url());
  untrusted.CACertPath = pki_->unrelatedCaCert;
  auto good = newClient(trusted);
  // The system's roots would accept this server, so only the configured file can be the reason for
  // the refusal.
  auto bad = newClient(untrusted, systemRoots(pki_->caCert));

  MultiPoster poster;
  // The clients take turns, so each time the second one starts, a connection already accepted by
  // the first is idle in the same handle. Reusing it would let the request through without any
  // check of the certificate.
  for (int round = 0; round < 2; ++round) {
    Error goodErr = poster.run(*good, good->prepareEvents("[]"));
    EXPECT_FALSE(goodErr) << goodErr.message();
    Error badErr = poster.run(*bad, bad->prepareEvents("[]"));
    ASSERT_TRUE(badErr);
    EXPECT_NE(badErr.message().find("certificate"), std::string::npos) << badErr.message();
  }
  // Both are the good client's: the other's handshake failed before it could send a request.
  ASSERT_EQ(server.requestCount(), 2u);
  // The good client's connection served both of its requests.
  EXPECT_EQ(server.requests()[0].remotePort, server.requests()[1].remotePort);
}

TEST_F(ClientTlsTest, CaFileThatCannotBeUsedStopsNewClient) {
  const std::string missing = dir_->file("missing.pem");
  const std::string keyOnly = dir_->file("key-only.pem");
  writeFile(keyOnly, agent::testing::readFile(pki_->serverKey));
  const std::string empty = dir_->file("empty.pem");
  writeFile(empty, "");
  // Sparse: a CA file of 16 MiB and one byte takes no disk, and is refused unread.
  const std::string huge = dir_->file("huge.pem");
  writeFile(huge, agent::testing::readFile(pki_->caCert));
  // The file grows to 16777217 bytes but still begins with a valid CA, so its size is the only
  // ground for refusing it.
  ASSERT_EQ(truncate(huge.c_str(), (16 << 20) + 1), 0);
  const std::string fifo = dir_->file("fifo.pem");  // no writer: the read must not wait
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string damaged = dir_->file("damaged.pem");
  // Both blocks have the right markers around contents that yield no certificate, so finding the
  // markers must not be enough.
  writeFile(damaged,
            "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string path;
    std::string error;
  };
  // The wording tells which step failed: a missing file fails on open; a directory, an oversized
  // file and a fifo fail as reads; the last three are read and then found to hold no certificate.
  const Case cases[] = {
      {missing, "reading ca_cert_path: open " + missing + ": no such file or directory"},
      {dir_->path().string(),
       "reading ca_cert_path: read " + dir_->path().string() + ": is a directory"},
      {huge, "reading ca_cert_path: read " + huge + ": file too large"},
      {fifo, "reading ca_cert_path: read " + fifo + ": not a regular file"},
      {keyOnly, "ca_cert_path " + keyOnly + ": no valid PEM certificates found"},
      {empty, "ca_cert_path " + empty + ": no valid PEM certificates found"},
      {damaged, "ca_cert_path " + damaged + ": no valid PEM certificates found"},
  };
  for (const Case& c : cases) {
    Config cfg = configFor("https://127.0.0.1:1");
    cfg.CACertPath = c.path;
    auto made = Client::NewClient(cfg, "opnsense");
    EXPECT_EQ(made.err.message(), c.error);
    EXPECT_EQ(made.value, nullptr);
  }
  // Still read and checked when verification is off.
  Config cfg = configFor("https://127.0.0.1:1");
  cfg.CACertPath = keyOnly;
  cfg.InsecureSkipVerify = true;
  EXPECT_TRUE(Client::NewClient(cfg, "opnsense").err);
}

}  // namespace
}  // namespace agent
