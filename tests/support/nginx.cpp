/*
 * Runs a real nginx on loopback as a TLS front for a sink. startNginxFront makes the certificates,
 * starts the sink and then an Nginx, which writes its configuration and launches the binary;
 * requests to url() are decrypted there and passed to the sink's port over plain HTTP. The logs
 * nginx writes into the temporary directory serve both the tests and reload(), which reads them to
 * see that a new worker has started.
 */
#include "support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/agent_checks.h"

namespace agent::testing {

namespace {

// A loopback port free a moment ago: nginx cannot be told to pick one itself.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The port in addr is still 0, so the kernel chooses one, and getsockname writes the choice back
  // into addr. The socket is closed before nginx binds, so another process may take the port in
  // between; start() tries again with a new one. A failure gives 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search goes on one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

std::string findNginx() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

Nginx::~Nginx() {
  if (process_) process_->stop();
}

bool Nginx::start(const NginxOptions& options) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The port is part of the configuration, so each attempt picks a new one and writes the file
    // again. A process that cannot be launched ends the attempts at once, as another port would
    // not help.
    port_ = freePort();
    writeConfig(options);
    ProcessOptions po;
    po.args = {binary_, "-p", dir_.path().string(), "-c", conf_, "-e", dir_.file("error.log")};
    auto [p, err] = Process::Start(po);
    if (err) return false;
    process_ = std::move(p);
    // A port that answers is not enough, because another program may have taken it first; the pid
    // file must be there as well.
    if (waitUntil([&] { return std::filesystem::exists(pidFile_) && listening(); },
                  std::chrono::seconds(5))) {
      return true;
    }
    process_->stop();
    process_.reset();
  }
  return false;
}

bool Nginx::reload(const NginxOptions& options) {
  // Written before the signal, since nginx reads its configuration again on SIGHUP.
  writeConfig(options);
  const std::string errorLog = dir_.file("error.log");
  if (!process_ || process_->signal(SIGHUP)) return false;
  // A reload starts a new worker; the old one ends once its requests are done.
  const size_t workers = static_cast<size_t>(++reloads_) + 1;
  // With one worker process, the start logs one such line and each reload another: after the
  // second reload, three are awaited.
  return waitUntil([&] { return count(readFile(errorLog), "start worker process ") >= workers; },
                   std::chrono::seconds(10));
}

std::string Nginx::url() const {
  return fmt::format("https://127.0.0.1:{}", port_);
}

std::string Nginx::errors() const {
  return readFile(dir_.file("error.log"));
}

std::string Nginx::accessLog() const {
  return readFile(dir_.file("access.log"));
}

bool Nginx::listening() const {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // Only a TCP connection, without a TLS handshake: it shows that something accepts on the port,
  // not that the certificate works.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void Nginx::writeConfig(const NginxOptions& options) {
  const std::string d = dir_.path().string();
  // Doubled braces come out as single ones. With the daemon off, the launched process stays the
  // nginx master, so stop() and SIGHUP reach it. The error log needs the notice level, or the
  // worker lines that reload() counts would be missing. The temporary paths replace built-in ones
  // an ordinary user may be unable to write. Connections to the sink are kept open only with
  // HTTP/1.1 and an emptied Connection header.
  writeFile(conf_,
            fmt::format(R"(daemon off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log notice;
events {{ worker_connections 64; }}
http {{
  log_format timed '$msec $status $uri';
  access_log {d}/access.log timed;
  client_body_temp_path {d}/body;
  # Bodies stay in memory: a worker that runs as another user may not write here.
  client_body_buffer_size 2m;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  upstream sink {{
    server 127.0.0.1:{sink};
    keepalive 8;
  }}
{http}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    client_max_body_size {limit};
{server}
    location / {{
      proxy_pass http://sink;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }}
  }}
}}
)",
                        fmt::arg("d", d), fmt::arg("sink", sinkPort_), fmt::arg("port", port_),
                        fmt::arg("cert", pki_.serverCert), fmt::arg("key", pki_.serverKey),
                        fmt::arg("limit", options.maxBodySize), fmt::arg("http", options.http),
                        fmt::arg("server", options.server)));
}

std::unique_ptr<NginxFront> startNginxFront(const NginxOptions& options,
                                            std::vector<std::string> sinkArgs) {
  auto front = std::make_unique<NginxFront>();
  front->pki = makeTestPki(front->certs.path().string());
  // The sink has to run before nginx is set up, because its port goes into the nginx
  // configuration.
  front->sink = startSink(std::move(sinkArgs));
  if (!front->sink) {
    ADD_FAILURE() << "the sink did not start";
    return nullptr;
  }
  front->nginx = std::make_unique<Nginx>(findNginx(), front->pki, front->sink->port());
  if (!front->nginx->start(options)) {
    ADD_FAILURE() << "nginx did not start: " << front->nginx->errors();
    return nullptr;
  }
  return front;
}

}  // namespace agent::testing
