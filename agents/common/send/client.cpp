#include "common/send/client.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "common/base/file_io.h"
#include "common/base/logger.h"
#include "common/event/json_writer.h"
#include "common/text/ascii.h"
#include "common/text/quoted.h"

namespace agent {

// What the CA file was when it was last looked at: a change of any of these is a new file.
struct CaStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  timespec modified{};
  timespec changed{};

  static CaStamp of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const CaStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size &&
           modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
           changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
  }
};

// What the client and its transfers share: the trusted roots read from ca_cert_path, as
// PEM (none without it), with what the file was when read, and idle easy handles whose
// connections stay open for the next request.
struct Client::Shared {
  static constexpr size_t kMaxIdle = 8;

  std::string caPath;
  std::function<Error(const std::string&)> checkCaFile;
  std::mutex caMu;
  std::shared_ptr<const std::string> roots;  // guarded by caMu
  CaStamp caStamp;                           // guarded by caMu
  std::string caProblem;                     // guarded by caMu

  std::mutex mu;
  std::vector<CURL*> idle;

  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }

  CURL* take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }

  // The roots for a new request: the file's again when it changed on disk and can be used.
  std::shared_ptr<const std::string> currentRoots();

  // Forgets the finished request's options (they point into its transfer) but keeps the
  // connection.
  void give(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
};

namespace {

Error initCurl() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return Error::New(fmt::format("initializing libcurl: {}", curl_easy_strerror(result)));
  }
  return {};
}

// Every PEM block of type CERTIFICATE that holds one X.509 certificate, written out again
// as PEM; other blocks and certificates that do not parse are passed over.
std::string validCertificates(const std::string& pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), int(std::min<size_t>(pem.size(), INT_MAX)));
  BIO* written = BIO_new(BIO_s_mem());
  while (in != nullptr && written != nullptr) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in, &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      bool noMoreBlocks =
          ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      if (noMoreBlocks || BIO_eof(in)) break;
      continue;  // a damaged block: look for the next one
    }
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr && p == data + len) PEM_write_bio_X509(written, cert);
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  if (written != nullptr) {
    char* bytes = nullptr;
    long size = BIO_get_mem_data(written, &bytes);
    if (size > 0) out.assign(bytes, size_t(size));
  }
  BIO_free(written);
  BIO_free(in);
  ERR_clear_error();
  return out;
}

// The certificates of the CA file, as PEM, or why it gives none.
Result<std::string> readCaFile(const std::string& path) {
  Result<std::string> pem = readWholeFile(path, kConfigFileSizeLimit);
  if (pem.err) return {"", Error::Wrap("reading ca_cert_path", pem.err)};
  std::string roots = validCertificates(pem.value);
  if (roots.empty()) {
    return {"", Error::New(fmt::format("ca_cert_path {}: no valid PEM certificates found", path))};
  }
  return {std::move(roots), {}};
}

// The subject and issuer of the first certificate of the chain the transfer's server
// presented (its own), when libcurl gathered it.
void serverCertificate(CURL* h, std::string& subject, std::string& issuer) {
  curl_certinfo* chain = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &chain) != CURLE_OK || chain == nullptr ||
      chain->num_of_certs < 1) {
    return;
  }
  for (curl_slist* item = chain->certinfo[0]; item != nullptr; item = item->next) {
    std::string_view field = item->data;
    if (field.starts_with("Subject:")) subject = field.substr(8);
    if (field.starts_with("Issuer:")) issuer = field.substr(7);
  }
}

// `shownUrl` is the request's URL with server_url redacted.
Error postError(std::string_view shownUrl, std::string_view detail) {
  return Error::New(fmt::format("Post {}: {}", quoted(shownUrl), detail));
}

// A header value may hold tab and visible characters, never CR, LF or other controls.
bool validHeaderValue(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const std::string> Client::Shared::currentRoots() {
  std::lock_guard lock(caMu);
  if (caPath.empty()) return nullptr;
  struct stat st {};
  if (::stat(caPath.c_str(), &st) != 0) {
    // Gone for a moment (a rotation by remove and rename): the next request looks again.
    return roots;
  }
  const CaStamp now = CaStamp::of(st);
  if (now == caStamp) return roots;
  caStamp = now;
  Error err = checkCaFile ? checkCaFile(caPath) : Error();
  Result<std::string> read = err ? Result<std::string>{"", err} : readCaFile(caPath);
  if (read.err) {
    std::string problem = fmt::format(
        "ca_cert_path {} changed and cannot be used ({}); the certificates read before stay in "
        "use",
        caPath, read.err.message());
    if (problem != caProblem) Logger::Write(problem);
    caProblem = std::move(problem);
    return roots;
  }
  caProblem.clear();
  if (read.value != *roots) {
    roots = std::make_shared<const std::string>(std::move(read.value));
    Logger::Printf("ca_cert_path {} changed: its certificates are trusted from now on", caPath);
  }
  return roots;
}

Client::Transfer::Transfer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Client::Transfer::~Transfer() {
  if (easy_ != nullptr) shared_->give(easy_);
  curl_slist_free_all(headers_);
}

CURLcode Client::Transfer::perform() {
  if (easy_ == nullptr) return CURLE_OUT_OF_MEMORY;
  return curl_easy_perform(easy_);
}

size_t Client::Transfer::onHeader(char* data, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    std::string_view status = space == std::string_view::npos ? "" : line.substr(space + 1);
    while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) {
      status.remove_suffix(1);
    }
    // The reason phrase is the server's own text: it reaches log lines and -check.
    auto* t = static_cast<Transfer*>(self);
    t->status_ = outsideText(status);
    t->code_ = 0;
    std::from_chars(status.data(), status.data() + std::min<size_t>(status.size(), 3), t->code_);
    static_cast<Transfer*>(self)->retryAfter_.clear();  // of this answer only
  } else if (constexpr std::string_view kRetryAfter = "retry-after:";
             line.size() > kRetryAfter.size() &&
             asciiEqualFold(line.substr(0, kRetryAfter.size()), kRetryAfter)) {
    std::string_view value = line.substr(kRetryAfter.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    static_cast<Transfer*>(self)->retryAfter_ = value.substr(0, 64);  // a date at most
  } else if (line == "\r\n" || line == "\n") {
    auto* t = static_cast<Transfer*>(self);
    if (t->code_ >= 200 && t->code_ < 300) {  // 1xx are interim
      t->answered_ = true;
      t->answeredAt_ = std::chrono::steady_clock::now();
    }
  }
  return n;
}

size_t Client::Transfer::onBody(char*, size_t size, size_t count, void* self) {
  const size_t n = size * count;
  auto* t = static_cast<Transfer*>(self);
  if (!t->answered_) return n;  // a refusal's body: read to keep the connection
  t->bodyBytes_ += n;
  curl_off_t length = -1;
  curl_easy_getinfo(t->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Accepted already: a body that came whole keeps the connection; one still on its way is
  // not waited for (the transfer ends here, and finish() sees the answer).
  if (length >= 0 && t->bodyBytes_ < static_cast<size_t>(length)) return 0;
  // Without a length the end cannot be told: a body that comes with its headers keeps the
  // connection, one that goes on coming after them is cut.
  if (length < 0 && t->bodyLate()) return 0;
  return n;
}

int Client::Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A body that stalls after the headers, with a length or without, holds no slot either.
  return static_cast<Transfer*>(self)->bodyLate() ? 1 : 0;
}

bool Client::Transfer::bodyLate() const {
  return answered_ && std::chrono::steady_clock::now() - answeredAt_ > kBodyGrace;
}

Result<std::unique_ptr<Client>> Client::NewClient(const Config& cfg, std::string hostOS,
                                                  ClientOptions options) {
  if (Error err = initCurl()) return {nullptr, err};
  auto shared = std::make_shared<Shared>();
  if (!cfg.CACertPath.empty()) {
    // Looked at before it is read: a change while it is read is read again later.
    struct stat st {};
    if (::stat(cfg.CACertPath.c_str(), &st) == 0) shared->caStamp = CaStamp::of(st);
    Result<std::string> roots = readCaFile(cfg.CACertPath);
    if (roots.err) return {nullptr, roots.err};
    shared->caPath = cfg.CACertPath;
    shared->checkCaFile = options.checkCaFile;
    shared->roots = std::make_shared<const std::string>(std::move(roots.value));
  }
  std::unique_ptr<Gzip> gzip;
  if (cfg.Compression == "gzip") {
    // Clamped only so that the level out of range is named as one gzip does not have.
    const int64_t level =
        std::clamp<int64_t>(cfg.CompressionLevel, Gzip::kMinLevel - 1, Gzip::kMaxLevel + 1);
    Result<std::unique_ptr<Gzip>> made = Gzip::New(static_cast<int>(level));
    if (made.err) return {nullptr, Error::Wrap("compression_level", made.err)};
    gzip = std::move(made.value);
  } else if (cfg.Compression != "none") {
    return {nullptr, Error::New(fmt::format("compression {} is not one of \"none\", \"gzip\"",
                                            quoted(cfg.Compression)))};
  }
  return {std::unique_ptr<Client>(new Client(cfg, std::move(hostOS), std::move(options),
                                             std::move(shared), std::move(gzip))),
          {}};
}

Client::Client(const Config& cfg, std::string hostOS, ClientOptions options,
               std::shared_ptr<Shared> shared, std::unique_ptr<Gzip> gzip)
    : cfg_(cfg),
      hostOS_(std::move(hostOS)),
      options_(std::move(options)),
      shared_(std::move(shared)),
      gzip_(std::move(gzip)) {}

Client::~Client() = default;

std::unique_ptr<Client::Transfer> Client::prepareEvents(std::string body) const {
  return prepare(kEventsPath, std::move(body), true);
}

std::unique_ptr<Client::Transfer> Client::prepareHeartbeat() const {
  std::string body;
  appendHeartbeatJson(body, cfg_.AgentID, hostOS_);
  return prepare(kHeartbeatPath, std::move(body), false);
}

Client::HeartbeatProbe Client::ProbeHeartbeat() const {
  HeartbeatProbe probe;
  std::unique_ptr<Transfer> t = prepareHeartbeat();
  CURL* h = t->handle();
  if (h != nullptr && !t->setupError_) curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
  probe.result = t->perform();
  probe.err = finish(*t, probe.result);
  if (h == nullptr || t->setupError_) return probe;

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &probe.status);
  probe.statusText = t->status_;
  // A name that does not match is curl's own finding: it leaves a generic code behind
  // ("unspecified certificate verification error"), and its error buffer says what it is.
  long verify = X509_V_OK;
  if (curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify) == CURLE_OK && verify != X509_V_OK &&
      verify != X509_V_ERR_UNSPECIFIED && verify != X509_V_ERR_APPLICATION_VERIFICATION) {
    probe.verifyError = X509_verify_cert_error_string(verify);
  }
  serverCertificate(h, probe.peerSubject, probe.peerIssuer);
  if (probe.result == CURLE_PEER_FAILED_VERIFICATION && probe.peerSubject.empty()) {
    // libcurl keeps no chain from a handshake it refused: shake hands once more, without
    // verifying and without sending anything, only to read what the server presents.
    CURL* look = curl_easy_init();
    if (look != nullptr) {
      curl_easy_setopt(look, CURLOPT_URL, t->url_.c_str());
      curl_easy_setopt(look, CURLOPT_CONNECT_ONLY, 1L);
      curl_easy_setopt(look, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(look, CURLOPT_PROTOCOLS_STR, "https");
      curl_easy_setopt(look, CURLOPT_PROXY, "");
      curl_easy_setopt(look, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(look, CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
      curl_easy_setopt(look, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(look, CURLOPT_SSL_VERIFYHOST, 0L);
      curl_easy_setopt(look, CURLOPT_CERTINFO, 1L);
      if (curl_easy_perform(look) == CURLE_OK) {
        serverCertificate(look, probe.peerSubject, probe.peerIssuer);
      }
      curl_easy_cleanup(look);
    }
  }
  return probe;
}

std::unique_ptr<Client::Transfer> Client::prepare(std::string_view path, std::string body,
                                                  bool compress) const {
  std::unique_ptr<Transfer> t(new Transfer(shared_));
  t->url_ = cfg_.ServerURL;
  t->url_ += path;
  t->shownUrl_ = redactUrl(cfg_.ServerURL);
  t->shownUrl_ += path;
  t->path_ = path;
  t->body_ = std::move(body);
  t->roots_ = shared_->currentRoots();
  t->easy_ = shared_->take();
  if (t->easy_ == nullptr) {
    t->setupError_ = postError(t->shownUrl_, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  } else {
    t->setupError_ = setup(*t, compress && gzip_ != nullptr);
  }
  return t;
}

// Sets every option of the request. On failure the handle is left without a URL, so
// running it fails at once.
Error Client::setup(Transfer& t, bool compress) const {
  std::string_view url = t.url_;
  size_t schemeEnd = url.find("://");
  std::string_view scheme = schemeEnd == std::string_view::npos ? "" : url.substr(0, schemeEnd);
  if (!asciiEqualFold(scheme, "http") && !asciiEqualFold(scheme, "https")) {
    return postError(t.shownUrl_, fmt::format("unsupported protocol scheme {}", quoted(scheme)));
  }
  if (!validHeaderValue(cfg_.APIKey)) {
    return postError(t.shownUrl_, "invalid header field value for \"Authorization\"");
  }

  if (compress) {
    // The plain body stays with the transfer: a retry or a split starts again from it.
    if (Error err = gzip_->compress(t.body_, t.wire_)) return postError(t.shownUrl_, err.message());
  }
  const std::string& wire = compress ? t.wire_ : t.body_;
  t.sentBytes_ = wire.size();

  const std::string authorization = "Authorization: Bearer " + cfg_.APIKey;
  for (const char* header : {"Content-Type: application/json", authorization.c_str(),
                             "Expect:", compress ? "Content-Encoding: gzip" : nullptr}) {
    if (header == nullptr) continue;
    curl_slist* list = curl_slist_append(t.headers_, header);
    if (list == nullptr) return postError(t.shownUrl_, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    t.headers_ = list;
  }

  CURL* h = t.easy_;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_ERRORBUFFER, t.errbuf_);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // Straight to the server, whatever the environment says about proxies.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_TIMEOUT_MS, long(options_.timeout.count()));
  set(CURLOPT_HTTPHEADER, t.headers_);
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(wire.size()));
  set(CURLOPT_POSTFIELDS, wire.data());
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  set(CURLOPT_NOPROGRESS, 0L);

  const bool verify = !cfg_.InsecureSkipVerify;
  set(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (t.roots_ != nullptr) {
    // Only the file's certificates: no CA file or directory of the system. Given as a
    // blob, they are part of what libcurl compares before reusing a connection or a TLS
    // session, so nothing verified under other roots is ever reused for this client.
    curl_blob roots{const_cast<char*>(t.roots_->data()), t.roots_->size(), CURL_BLOB_NOCOPY};
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_CAINFO_BLOB, &roots);
#if LIBCURL_VERSION_NUM >= 0x075700
    set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  } else if (!options_.systemRootsFile.empty()) {
    set(CURLOPT_CAINFO, options_.systemRootsFile.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, t.url_.c_str());
  if (rc != CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_URL, static_cast<const char*>(nullptr));
    return postError(t.shownUrl_, curl_easy_strerror(rc));
  }
  return {};
}

std::string Client::caCertProblem() const {
  std::lock_guard lock(shared_->caMu);
  return shared_->caProblem;
}

Error Client::finish(Transfer& t, CURLcode result) const {
  if (t.setupError_) return t.setupError_;
  if (t.answered_) return {};  // whatever became of the body
  if (result != CURLE_OK) {
    std::string_view detail = t.errbuf_;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    if (detail.empty()) detail = curl_easy_strerror(result);
    return postError(t.shownUrl_, detail);
  }
  long code = 0;
  curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code > 0 && code < 300) return {};
  std::string status = t.status_.empty() ? std::to_string(code) : t.status_;
  return Error::New(fmt::format("{}: server returned {}", t.path_, status));
}

}  // namespace agent
