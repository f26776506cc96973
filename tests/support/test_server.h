// An HTTP or HTTPS server on 127.0.0.1 for tests, on its own threads inside the test
// process. It records every request and answers each with a status chosen by the test,
// at once, after a delay, or never (until the server is destroyed).
//
// Declare the server before the clients that talk to it: a connection still held open by a
// client keeps the destructor waiting for the server's keep-alive time (5 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace agent::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;
  int remotePort = 0;

  // The first value of the header with that name (any letter case); empty if absent.
  std::string header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};

struct TestServerOptions {
  // Both set: HTTPS with this certificate and key. Empty: plain HTTP.
  std::string certFile;
  std::string keyFile;
  int status = 200;
};

class TestServer {
 public:
  // Decides the status of an answer; runs on the server's threads.
  using Responder = std::function<int(const RecordedRequest&)>;

  explicit TestServer(TestServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT", without a trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // The status of later answers. The reason phrase is the usual one for the code. A 3xx
  // answer carries a Location pointing back at the request's path.
  void setStatus(int status);
  // Takes precedence over setStatus while set; an empty function removes it.
  void setResponder(Responder responder);
  // Wait this long before each later answer.
  void setDelay(std::chrono::milliseconds delay);
  // Later requests are read and recorded but never answered until the server is destroyed.
  void setHang(bool hang);

  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least n requests have been received; false on timeout.
  bool waitForRequests(size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // TCP connections accepted so far.
  size_t connectionCount() const;

 private:
  class ConnectionThreads;

  void handle(RecordedRequest request, int& status);

  std::unique_ptr<httplib::Server> server_;
  bool https_ = false;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  size_t connections_ = 0;
  int status_;
  Responder responder_;
  std::chrono::milliseconds delay_{0};
  bool hang_ = false;
  bool stopping_ = false;
};

}  // namespace agent::testing
