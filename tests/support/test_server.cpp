/*
 * Runs a real HTTP or HTTPS server on a loopback port and answers from settings a test can change
 * while requests are in flight. The constructor binds, starts the listening thread and returns
 * once its loop runs. Each routed request becomes a RecordedRequest and goes to handle(), which
 * stores it, wakes waiters, applies a hang or delay and picks the status. mu_ guards the recorded
 * requests, the settings and the connection count, and cv_ signals both new requests and shutdown.
 */
#include "support/test_server.h"

#include <httplib.h>
#include <signal.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <list>

namespace agent::testing {
namespace {

// Being installed is enough: the write that raised the signal then fails with EPIPE.
void ignoreSigpipe(int) {}

// A peer that went away while an answer was being written must not end the test program.
// A handler rather than SIG_IGN, so that programs the tests start get the default back.
void catchSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = ignoreSigpipe;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

}  // namespace

// One thread per accepted connection, so that any number of clients are served at once
// and every connection is counted.
class TestServer::ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::function<void()> onAccept) : onAccept_(std::move(onAccept)) {}
  ~ConnectionThreads() override { shutdown(); }

  // Called only by the listening thread, as is shutdown.
  void enqueue(std::function<void()> fn) override {
    // Counted before the thread starts, so a connection is already in connectionCount() when its
    // first request is recorded.
    onAccept_();
    reapFinished();
    // The thread holds its own reference to the flag, since it may already be running while its
    // Worker is moved into the list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }

  // Blocks until every connection's function has returned. A repeated call, as from the
  // destructor, finds an empty list.
  void shutdown() override {
    for (Worker& w : threads_) w.thread.join();
    threads_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapFinished() {
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        // The flag is the last thing a thread sets, so this join hardly delays the listening
        // thread.
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::function<void()> onAccept_;
  std::list<Worker> threads_;
};

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first because strncasecmp looks at name.size() characters only: "Host"
    // would otherwise match "Host-Extra".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return {};
}

size_t RecordedRequest::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& entry : headers) {
    const std::string& key = entry.first;
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) ++n;
  }
  return n;
}

TestServer::TestServer(TestServerOptions options) : status_(options.status) {
  catchSigpipe();
  // With only one of the two files given, the server speaks plain HTTP.
  https_ = !options.certFile.empty() && !options.keyFile.empty();
  if (https_) {
    server_ =
        std::make_unique<httplib::SSLServer>(options.certFile.c_str(), options.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    std::fprintf(stderr, "test server: cannot use %s / %s\n", options.certFile.c_str(),
                 options.keyFile.c_str());
    std::abort();
  }

  server_->new_task_queue = [this] {
    return new ConnectionThreads([this] {
      std::lock_guard lock(mu_);
      ++connections_;
    });
  };
  // A route rather than a pre-routing handler, which would run before the body is read.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r{req.method, req.path, {}, req.body, req.remote_port};
    for (const auto& header : req.headers) r.headers.emplace_back(header.first, header.second);
    int status = 0;
    handle(std::move(r), status);
    res.status = status;
    if (status >= 300 && status < 400) res.set_header("Location", req.path);
  };
  const std::string any = ".*";
  server_->Get(any, handler).Post(any, handler).Put(any, handler).Patch(any, handler);
  server_->Delete(any, handler).Options(any, handler);

  // Bound on the constructor's thread, so port_ is set before anyone can call url().
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "test server: cannot bind to 127.0.0.1\n");
    std::abort();
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing before the loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  {
    std::lock_guard lock(mu_);
    // Set and signalled before stop() and join(): a worker held in handle() by a hang or a long
    // delay returns only when it sees this flag.
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  thread_.join();
}

// Responder, delay and hang are copied on arrival, so changing them does not affect a request
// already waiting. status_ is read after the wait, so setStatus() during a delay still applies to
// it.
void TestServer::handle(RecordedRequest request, int& status) {
  std::unique_lock lock(mu_);
  const Responder responder = responder_;
  const std::chrono::milliseconds delay = delay_;
  const bool hang = hang_;
  // Recorded before any wait, so waitForRequests() also sees a request that is being held.
  requests_.push_back(request);
  cv_.notify_all();
  if (hang) {
    cv_.wait(lock, [this] { return stopping_; });
  } else if (delay.count() > 0) {
    cv_.wait_for(lock, delay, [this] { return stopping_; });
  }
  if (stopping_) {
    status = 503;
    return;
  }
  status = status_;
  if (responder) {
    // The responder runs without the mutex, so it may call this server's methods and does not
    // block other requests. Several threads can be inside it at once.
    lock.unlock();
    status = responder(request);
  }
}

std::string TestServer::url() const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

void TestServer::setStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void TestServer::setResponder(Responder responder) {
  std::lock_guard lock(mu_);
  responder_ = std::move(responder);
}

void TestServer::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}

void TestServer::setHang(bool hang) {
  std::lock_guard lock(mu_);
  hang_ = hang;
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool TestServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

size_t TestServer::connectionCount() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace agent::testing
