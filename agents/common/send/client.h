// Client: the agent's only link to the event server. Prepares its two requests, a batch of
// events and a heartbeat, as JSON posts over HTTP(S) with the API key as a bearer token, for
// libcurl to run (the sender runs them in its multi handle), and turns every failure into an
// error value. It never retries, and logs nothing but a change of the CA file (below).
//
// Each request: POST to server_url + kEventsPath or kHeartbeatPath (joined as plain text), a
// body of known length (never chunked), exactly the headers "Content-Type: application/json"
// and "Authorization: Bearer <api_key>", no "Expect: 100-continue", HTTP/1.1 only, no proxy,
// 15 seconds for the whole request, redirects not followed. A status below 300 is
// success once the status line and headers have come: the body is not waited for (one that
// is not there whole at once is cut off, and one without a length that is not over within a
// quarter second of the headers, chunked or not; whatever then ends the transfer is no
// failure); otherwise "<path>: server returned <code
// and reason>", the reason as outsideText (log_text.h) shows it. A request that gets no answer
// fails with `Post "<url>": <transport error>`. The answer's body is never kept. No error text ever
// holds the API key, nor the user part, query or fragment of server_url (redactUrl, log_text.h).
//
// Compression: with compression "gzip", an events body goes out as one gzip member at
// compression_level, with "Content-Encoding: gzip" added and Content-Length its compressed
// size; heartbeats always go plain. Any other value than "none" or "gzip", and a level gzip
// does not have, are refused by NewClient.
//
// TLS: with ca_cert_path set, exactly the certificates of that file are trusted and the
// system's roots are not used; insecure_skip_verify switches verification off. The file is
// looked at (stat) before each request is prepared: once its device, inode, size or times
// change it is read again (held to ClientOptions::checkCaFile first), and its certificates
// are trusted from the next request on, so a CA rotated on disk never leaves the agent
// failing while -check passes: "ca_cert_path <path> changed: its certificates are trusted
// from now on". A changed file that cannot be used leaves the certificates in use as they
// are, logged once and shown by caCertProblem() until the file can be used again:
// "ca_cert_path <path> changed and cannot be used (<error>); the certificates read before
// stay in use". A certificate error gives curl's own reason (its error buffer).
//
// Thread-safe: the trusted roots change only under a lock, and each request keeps the ones
// it was prepared with. Requests run one after another reuse a
// connection (the multi handle's they run in, or their easy handle's when run alone); those
// under way at once use separate connections.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/config.h"
#include "common/base/error.h"
#include "common/send/gzip.h"
#include "common/text/log_text.h"

namespace agent {

// Where the two requests go, after server_url.
inline constexpr std::string_view kEventsPath = "/v1/events";
inline constexpr std::string_view kHeartbeatPath = "/v1/heartbeat";

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};
  // The trusted roots used when ca_cert_path is empty; empty means libcurl's default
  // system store. Tests point it at a bundle of their own to stand in for the system.
  std::string systemRootsFile;
  // Holds a changed CA file to the start's rules before it is read (strict modes); empty:
  // none.
  std::function<Error(const std::string& path)> checkCaFile;
};

class Client {
  struct Shared;

 public:
  // One request prepared for libcurl: run it with perform(), or add handle() to a multi
  // handle and, once it is done and removed from the multi handle, hand the transfer's
  // CURLcode to Client::finish. The transfer owns the handle and everything curl reads
  // while it runs (body, header list, error buffer); destroy it only when it is in no
  // multi handle. A request that could not be built still has a handle, which fails at
  // once; finish then reports why. handle() is nullptr only when libcurl is out of memory.
  class Transfer {
   public:
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    CURL* handle() const { return easy_; }
    CURLcode perform();
    // Hands the body back (for a retry, so the caller need not keep a copy) and leaves the
    // transfer without one. Only once the transfer is in no multi handle.
    std::string takeBody() { return std::move(body_); }
    // The size of the body as sent (compressed, when it is); 0 when the request could not
    // be built.
    size_t sentBytes() const { return sentBytes_; }
    // The answer's Retry-After header as it came (blanks around it cut); empty without one.
    const std::string& retryAfter() const { return retryAfter_; }
    // The status of the server's answer once the transfer is done; 0 when none came.
    long responseCode() const {
      long code = 0;
      if (easy_ != nullptr) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      return code;
    }

   private:
    friend class Client;
    explicit Transfer(std::shared_ptr<Shared> shared);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // A 2xx came, and its body is still not over this long after the headers.
    bool bodyLate() const;
    static constexpr std::chrono::milliseconds kBodyGrace{250};

    std::shared_ptr<Shared> shared_;  // the handle goes back to its pool
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string url_;
    std::string shownUrl_;  // url_ as errors show it: server_url redacted
    std::string path_;
    std::string body_;
    std::string wire_;    // the body as sent, when compressed
    std::string status_;  // last status line's code and reason, as outsideText shows it
    std::string retryAfter_;
    long code_ = 0;          // of the last status line
    bool answered_ = false;  // a 2xx status line and its headers have come
    std::chrono::steady_clock::time_point answeredAt_{};
    size_t bodyBytes_ = 0;
    size_t sentBytes_ = 0;
    Error setupError_;                          // the request could not be built
    std::shared_ptr<const std::string> roots_;  // the CA file's, as PEM; curl reads them
    char errbuf_[CURL_ERROR_SIZE] = {};
  };

  // Reads and checks ca_cert_path ("reading ca_cert_path: ...", "ca_cert_path <path>: no
  // valid PEM certificates found"); makes no network connection.
  static Result<std::unique_ptr<Client>> NewClient(const Config& cfg, std::string hostOS,
                                                   ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A batch: `body` is its events' JSON array, sent in the configured compression.
  std::unique_ptr<Transfer> prepareEvents(std::string body) const;
  // {"agent.id":"<agent_id>","agent.os":"<hostOS>"}, always plain.
  std::unique_ptr<Transfer> prepareHeartbeat() const;
  // The request's outcome, once its transfer is done: success, or the error as above.
  Error finish(Transfer& transfer, CURLcode result) const;

  // One heartbeat as the sender posts it, run alone, with what the transfer saw on its way:
  // for telling an operator why the server cannot be reached. The TLS fields are filled when
  // the handshake got as far as the server's certificate, refused or not.
  struct HeartbeatProbe {
    Error err;                   // as finish reports it
    CURLcode result = CURLE_OK;  // the transfer's own result
    long status = 0;             // the answer's status code; 0 without an answer
    std::string statusText;      // its code and reason (outsideText): "200 OK"
    // Why OpenSSL refused the certificate's chain; empty when it did not (a name that does
    // not match is curl's finding, told in err alone).
    std::string verifyError;
    std::string peerSubject;  // the server certificate's subject and issuer,
    std::string peerIssuer;   // "O = Example, CN = events.example.net"
  };
  HeartbeatProbe ProbeHeartbeat() const;

  // Why the CA file on disk is not the one in use (it changed and cannot be used); empty
  // when it is, and without ca_cert_path.
  std::string caCertProblem() const;

 private:
  Client(const Config& cfg, std::string hostOS, ClientOptions options,
         std::shared_ptr<Shared> shared, std::unique_ptr<Gzip> gzip);
  // `compress`: the body goes out in the configured compression.
  std::unique_ptr<Transfer> prepare(std::string_view path, std::string body, bool compress) const;
  Error setup(Transfer& transfer, bool compress) const;

  Config cfg_;
  std::string hostOS_;
  ClientOptions options_;
  std::shared_ptr<Shared> shared_;  // trusted roots from ca_cert_path, idle handles
  std::unique_ptr<Gzip> gzip_;      // with compression "gzip" only
};

}  // namespace agent
