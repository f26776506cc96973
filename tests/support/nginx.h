// A real nginx for end-to-end tests: in the foreground, TLS on a free loopback port,
// proxying to the sink over keep-alive connections, with everything it writes in a directory
// of its own, stopped by its pid. A test gives the body limit and, when the proxy's own limits
// are the point, lines of its own for the http and server blocks (limit_req and the like);
// the access log records each request's time, status and path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/sink_process.h"
#include "support/temp_dir.h"
#include "support/tls_certs.h"

namespace agent::testing {

// The installed nginx, or "" when there is none (the test is then skipped, saying
// kNoNginx).
std::string findNginx();
inline constexpr const char* kNoNginx = "nginx is not installed (scripts/install-deps installs it)";

struct NginxOptions {
  std::string maxBodySize = "1m";  // client_max_body_size
  std::string http = "";           // lines for the http block
  std::string server = "";         // lines for the server block
};

class Nginx {
 public:
  Nginx(std::string binary, const TestPki& pki, int sinkPort)
      : binary_(std::move(binary)), pki_(pki), sinkPort_(sinkPort) {}
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  // Starts nginx; a few tries, in case another took the port meanwhile.
  bool start(const NginxOptions& options);
  // New options, taken on by a reload (SIGHUP to the master, by its pid); true once the new
  // worker has started.
  bool reload(const NginxOptions& options);

  std::string url() const;
  std::string errors() const;
  // The access log: one line per request, "<msec> <status> <uri>".
  std::string accessLog() const;

 private:
  bool listening() const;
  void writeConfig(const NginxOptions& options);

  std::string binary_;
  TestPki pki_;
  int sinkPort_;
  TempDir dir_;
  const std::string conf_ = dir_.file("nginx.conf");
  const std::string pidFile_ = dir_.file("nginx.pid");
  int port_ = 0;
  int reloads_ = 0;
  std::unique_ptr<Process> process_;
};

// How every nginx test begins: the sink (given sinkArgs) behind a real nginx, TLS with
// certificates made for the test in `certs`.
struct NginxFront {
  TempDir certs;
  TestPki pki;
  std::unique_ptr<SinkProcess> sink;
  std::unique_ptr<Nginx> nginx;
};

// nullptr, the test failed with the reason, when a part did not start; call it once
// findNginx() has found nginx.
std::unique_ptr<NginxFront> startNginxFront(const NginxOptions& options,
                                            std::vector<std::string> sinkArgs = {});

}  // namespace agent::testing
