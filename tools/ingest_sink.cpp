// ingest-sink: a small receiver that speaks the agent's side of the ingestion API.
//
// It serves the demo, the end-to-end tests and the throughput benchmark, and lets an operator
// see what an agent sends: it checks the bearer key and the JSON of every batch, prints one
// line per batch or heartbeat, and can append every event to a JSON Lines file. For tests it
// can refuse, delay, hang or reset connections, and be switched between these modes while it
// runs; restarted with the same --listen and --out it carries on where it stopped.
//
// The hot path is one simdjson parse per batch; events are never decoded one by one unless
// they are written out, and then only split, not re-serialised.

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <simdjson.h>

namespace {

// The raw string needs its own delimiter, because the text contains a closing parenthesis followed
// by a quote, which would end a plain one.
constexpr const char* kUsage = R"USAGE(Usage: ingest-sink [options]

Receives the agent's event batches and heartbeats over HTTP or HTTPS.

  --listen HOST:PORT  address to listen on (default 127.0.0.1:8088); port 0 picks a free
                      port. The first line on standard output is
                      "listening on http(s)://HOST:PORT".
  --cert FILE         serve HTTPS with this PEM certificate (chain) ...
  --key FILE          ... and this PEM private key
  --api-key KEY       require "Authorization: Bearer KEY" (401 otherwise); without it any
                      request is let in
  --out FILE          append every accepted event to FILE as one line of minified JSON, in
                      the order received; written through after each batch. A sink restarted
                      on the same port and file appends to what its predecessor recorded
  --quiet             print nothing per request (for benchmarks)
  --print-events      after each batch line, print its events, one per line
  --refuse STATUS     start refusing: answer every batch and heartbeat with STATUS (300-599)
  --retry-after VALUE with --refuse, send "Retry-After: VALUE" with each refusal (seconds or
                      an HTTP date, as given)
  --trickle-ms N      answer each accepted batch 200 at once, then its 20-byte body one byte
                      every N milliseconds (as a server whose answers crawl)
  --hang              start hanging: take requests in and never answer them (until the
                      mode is changed at run time, below)
  --delay-ms N        wait N milliseconds before answering each batch or heartbeat
  --max-body-bytes N  answer 413 Payload Too Large to a batch or heartbeat whose body is
                      larger than N bytes as sent (as nginx's client_max_body_size does); 0, the
                      default, takes any size up to 256 MiB
  -h, --help          show this text

Endpoints:
  POST /v1/events     body: a JSON array of JSON objects (400 otherwise); prints
                      "batch: N events (first Channel=...)"
  POST /v1/heartbeat  body: a JSON object; prints "heartbeat: agent.id=... agent.os=..."
  Both require Content-Type application/json (415 otherwise). A body may come with
  Content-Encoding gzip (or deflate); any other encoding is answered 415.

Run-time control (same bearer key), so a test can start and end an outage:
  POST /control/mode?accept           answer normally
  POST /control/mode?refuse=STATUS    answer every batch and heartbeat with STATUS, unrecorded
  POST /control/mode?hang             hold every batch and heartbeat without an answer
  POST /control/mode?reset            reset the connection (TCP RST) of every batch and
                                      heartbeat without an answer, unrecorded
  POST /control/mode?lose-answer      record every batch, then reset its connection: the
                                      client sees a failure for events that were accepted
  POST /control/mode?refuse=STATUS&retry-after=VALUE
                                      refuse as above, each answer with "Retry-After: VALUE"
  POST /control/mode?trickle-ms=N     trickle the body of each 200 to a batch, one byte every
                                      N ms (0: at once), alone or after any of the above
  POST /control/mode?delay-ms=N       set the delay; it may also follow any of the above
                                      (...?refuse=503&delay-ms=200); otherwise it is kept
  POST /control/mode?max-body-bytes=N set the body limit (0: none), alone or after any of
                                      the above (...?accept&max-body-bytes=102400); kept
                                      otherwise. Larger bodies get 413, counted as refused
  Requests held by a hang are released with 503 and a closed connection (and not recorded)
  when the mode changes. The body is empty, for example:
    curl -H 'Authorization: Bearer KEY' --data '' 'http://127.0.0.1:8088/control/mode?hang'
  GET /control/stats                  {"batches":B,"events":E,"heartbeats":H,"refused":R,
                                       "resets":S,"too_large":T,"wire_bytes":W,
                                       "gzip_batches":G,"mode":"..."} (T of the R refused
                                       were answered 413 for their size; W the bytes of
                                       the accepted batches' bodies as sent, G of them
                                       gzip)

SIGINT or SIGTERM stops the sink; it then prints a summary line and exits with status 0.
)USAGE";

// Enough workers for the agent's few connections, requests held by --hang and control calls.
constexpr size_t kWorkerThreads = 64;
// Serves twice: makeServer gives it to the HTTP library as the payload limit, and it is the
// highest value accepted for a max-body-bytes setting.
constexpr size_t kMaxBodyBytes = size_t{256} << 20;

// The complete behaviour towards batches and heartbeats at one moment. Exactly one kind applies,
// while the delay, body limit and trickle are independent of it. Handlers copy the whole struct
// under a lock and work from the copy.
struct Mode {
  // kReset acts before anything is read or counted as a batch; kLoseAnswer lets the request be
  // recorded first and only then cuts the connection.
  enum class Kind { kAccept, kRefuse, kHang, kReset, kLoseAnswer };
  Kind kind = Kind::kAccept;
  int status = 0;  // for kRefuse
  int delayMs = 0;
  int64_t maxBodyBytes = 0;  // larger bodies are answered 413; 0: no limit
  std::string retryAfter;    // for kRefuse: the Retry-After sent, when not empty
  int trickleMs = 0;         // a batch's 200 body goes out one byte in so many ms
};

// Used for the log, the answer to a mode change and the mode in the statistics. Settings at zero
// are left out: refusing with 503 and a delay of 200 gives "refuse 503, delay 200ms".
std::string describe(const Mode& m) {
  std::string text;
  switch (m.kind) {
    case Mode::Kind::kAccept:
      text = "accept";
      break;
    case Mode::Kind::kRefuse:
      text = fmt::format("refuse {}", m.status);
      if (!m.retryAfter.empty()) text += fmt::format(" with Retry-After {}", m.retryAfter);
      break;
    case Mode::Kind::kHang:
      text = "hang";
      break;
    case Mode::Kind::kReset:
      text = "reset";
      break;
    case Mode::Kind::kLoseAnswer:
      text = "lose-answer";
      break;
  }
  if (m.delayMs > 0) text += fmt::format(", delay {}ms", m.delayMs);
  if (m.maxBodyBytes > 0) text += fmt::format(", bodies up to {} bytes", m.maxBodyBytes);
  if (m.trickleMs > 0) text += fmt::format(", bodies trickled a byte in {}ms", m.trickleMs);
  return text;
}

// An empty text means the option was not given: no certPath serves plain HTTP, no apiKey lets
// every request in, no outPath writes no file. The mode here is only the starting one; later
// changes are made to the sink's own copy.
struct Options {
  std::string host = "127.0.0.1";
  int port = 8088;
  std::string certPath;
  std::string keyPath;
  std::string apiKey;
  std::string outPath;
  bool quiet = false;
  bool printEvents = false;
  Mode mode;
};

// Accepts a number only if it fills the whole text and lies within lo and hi, both included. "12x"
// fails because parsing stops before the end, an empty text and an overflow fail through ec, and
// leading blanks or a plus sign are not taken.
template <typename Int = int>
std::optional<Int> parseInt(std::string_view text, Int lo, Int hi) {
  Int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// "HOST:PORT" or "[V6]:PORT".
bool parseListen(std::string_view text, Options& opt) {
  // The last colon, since an IPv6 address has its own: "[::1]:8088" splits into "[::1]" and
  // "8088", and the brackets are then removed. main puts them back when it prints the address.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parseInt(text.substr(colon + 1), 0, 65535);
  // Both parts are checked before opt is touched, so a bad text leaves the earlier address in
  // place.
  if (host.empty() || !port) return false;
  opt.host = std::string(host);
  opt.port = *port;
  return true;
}

// Returns an error message, or an empty text when the arguments are good.
std::string parseArgs(int argc, char** argv, Options& opt, bool& help) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Splits "--delay-ms=200" into name and value. Only the first equals sign counts, so a key
    // that contains one itself arrives whole.
    if (size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name.resize(eq);
    }
    // Without an inline value this takes the next argument and advances the loop's own i, so that
    // argument is not read again as an option. Call it at most once per option.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // A switch takes no value, so "--quiet=1" is reported as a bad value.
    auto flag = [&](bool& target) {
      if (inlineValue) return false;
      target = true;
      return true;
    };
    bool ok = true;
    if (name == "-h" || name == "--help") {
      help = true;
      // Ends parsing at once: arguments after the help option are not checked, but an error before
      // it has already been returned.
      return {};
    } else if (name == "--quiet") {
      ok = flag(opt.quiet);
    } else if (name == "--print-events") {
      ok = flag(opt.printEvents);
    } else if (name == "--hang") {
      bool hang = false;
      ok = flag(hang);
      // --hang and --refuse write the same field, so the later one on the command line wins.
      if (hang) opt.mode.kind = Mode::Kind::kHang;
    } else if (name == "--listen" || name == "--cert" || name == "--key" || name == "--api-key" ||
               name == "--out" || name == "--refuse" || name == "--delay-ms" ||
               name == "--max-body-bytes" || name == "--retry-after" || name == "--trickle-ms") {
      auto v = value();
      if (!v) return fmt::format("option {} needs a value", name);
      if (name == "--listen") {
        ok = parseListen(*v, opt);
      } else if (name == "--cert") {
        opt.certPath = *v;
      } else if (name == "--key") {
        opt.keyPath = *v;
      } else if (name == "--api-key") {
        opt.apiKey = *v;
      } else if (name == "--out") {
        opt.outPath = *v;
      } else if (name == "--refuse") {
        auto status = parseInt(*v, 300, 599);
        ok = status.has_value();
        opt.mode.kind = Mode::Kind::kRefuse;
        // The zero stored for a bad number is never used, because ok is false and the error is
        // returned below. The other numeric options work the same way.
        opt.mode.status = status.value_or(0);
      } else if (name == "--retry-after") {
        opt.mode.retryAfter = *v;
      } else if (name == "--trickle-ms") {
        auto ms = parseInt(*v, 0, 3600 * 1000);
        ok = ms.has_value();
        opt.mode.trickleMs = ms.value_or(0);
      } else if (name == "--max-body-bytes") {
        auto limit = parseInt<int64_t>(*v, 0, int64_t{kMaxBodyBytes});
        ok = limit.has_value();
        opt.mode.maxBodyBytes = limit.value_or(0);
      } else {
        auto delay = parseInt(*v, 0, 3600 * 1000);
        ok = delay.has_value();
        opt.mode.delayMs = delay.value_or(0);
      }
    } else {
      return fmt::format("unknown option {}", args[i]);
    }
    if (!ok) return fmt::format("bad value for {}", name);
  }
  // True when just one of the two is set; both or neither is fine.
  if (opt.certPath.empty() != opt.keyPath.empty()) return "--cert and --key go together";
  return {};
}

// Terminal-safe copy of a text taken from a request.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, are copied; as
  // negative chars they would compare below 0x20 and turn into question marks. Line breaks and
  // escape characters are replaced, which keeps a request's text on its own log line.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

// Ports are stored in network byte order and are converted here, ready to compare with the
// request's. Other address families give 0.
uint16_t portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

// The descriptor a request came in on. httplib does not hand it out: with TLS it is the SSL
// object's; otherwise it is the socket whose two ports are the request's.
int connectionFd(const httplib::Request& req) {
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  constexpr int kMaxScannedFd = 4096;
  for (int fd = 0; fd < kMaxScannedFd; ++fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLen = sizeof local;
    socklen_t peerLen = sizeof peer;
    // Fails for unused numbers, plain files and the listening socket, which has no peer; all of
    // these are passed over.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    if (portOf(local) == req.local_port && portOf(peer) == req.remote_port) return fd;
  }
  return -1;
}

// Aborts the connection with a TCP RST, as a crashed server or a middlebox would. Closing with
// a zero linger sends the reset; a fresh unconnected socket takes over the number, so that
// httplib's own writes fail and its close later closes that one, never a descriptor opened
// meanwhile by another worker.
bool resetConnection(const httplib::Request& req) {
  const int fd = connectionFd(req);
  if (fd < 0) return false;
  // Has to be set before the dup2 below, because that call is what closes the old socket and so
  // sends the reset.
  linger lg{};
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  const int spare = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With no descriptor to spare the swap is impossible; shutting down still ends the connection
  // and leaves the number with httplib.
  if (spare < 0) return shutdown(fd, SHUT_RDWR) == 0;
  // dup2 closes the old socket and installs the new one in a single step, so the number is never
  // free for another thread to receive.
  const bool swapped = dup2(spare, fd) >= 0;
  // The socket stays open under fd; only the extra descriptor goes.
  close(spare);
  return swapped || shutdown(fd, SHUT_RDWR) == 0;
}

// Per-worker parse state, reused from batch to batch.
struct Scratch {
  // Holds the body plus the spare bytes simdjson may read past its end. Both parsers work on it,
  // so it must not change between the DOM parse and split.
  std::vector<char> padded;
  simdjson::dom::parser dom;
  simdjson::ondemand::parser ondemand;
  std::string lines;
};

// Handles every request on the server's worker threads. A batch or heartbeat passes the current
// mode in admit, then the key, type and encoding checks, then parsing; a batch is recorded before
// it is answered. Control requests skip admit, so they work during an outage. Three locks divide
// the state: modeMu_ for the mode, outMu_ for the file and batch counters, printMu_ for output.
// printMu_ may be taken while modeMu_ is held, never the other way round.
class Sink {
 public:
  // mode_ reads opt_ rather than the moved-from parameter, which works because opt_ is declared
  // first and so initialised first.
  explicit Sink(Options opt) : opt_(std::move(opt)), mode_(opt_.mode) {}
  ~Sink() {
    if (outFd_ >= 0) close(outFd_);
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Must run before the server starts: handlers read outFd_ without a lock. Without a path it
  // succeeds and leaves the descriptor at -1.
  bool openOut() {
    if (opt_.outPath.empty()) return true;
    // O_APPEND keeps what an earlier run wrote. The permission bits apply only when the file is
    // created.
    outFd_ = open(opt_.outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (outFd_ < 0) {
      fmt::print(stderr, "ingest-sink: opening {}: {}\n", opt_.outPath, strerror(errno));
      return false;
    }
    return true;
  }

  // The handlers keep a pointer to this object, so it has to outlive the server; main declares it
  // first for that reason of order.
  void routes(httplib::Server& svr) {
    svr.Post("/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
      handleEvents(req, res);
    });
    svr.Post("/v1/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
      handleHeartbeat(req, res);
    });
    svr.Post("/control/mode",
             [this](const httplib::Request& req, httplib::Response& res) { handleMode(req, res); });
    svr.Get("/control/stats",
            [this](const httplib::Request& req, httplib::Response& res) { handleStats(req, res); });
  }

  // Releases held requests and records nothing more; called once when the sink stops.
  void finish() {
    {
      // Waiting requests are woken before outMu_ is taken, and the two locks are never held
      // together. A batch already being recorded finishes first; one that comes later finds
      // closed_ set, and its client gets 503 instead of an acceptance.
      std::lock_guard lock(modeMu_);
      stopping_ = true;
      modeCv_.notify_all();
    }
    std::lock_guard lock(outMu_);
    closed_ = true;
  }

  // The lock keeps lines from different workers apart. The flush matters when output goes to a
  // pipe, where stdio would otherwise hold lines back from a waiting reader.
  void say(const std::string& line) {
    std::lock_guard lock(printMu_);
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

  std::string summary() const {
    return fmt::format("stopped: {} events in {} batches, {} heartbeats, {} refused, {} reset",
                       events_.load(), batches_.load(), heartbeats_.load(), refused_.load(),
                       resets_.load());
  }

 private:
  bool authorized(const httplib::Request& req) const {
    if (opt_.apiKey.empty()) return true;
    // A missing header and a repeated one both fail, so there is never a choice between two keys.
    if (req.get_header_value_count("Authorization") != 1) return false;
    const std::string got = req.get_header_value("Authorization");
    const std::string want = "Bearer " + opt_.apiKey;
    // Lengths are compared first because CRYPTO_memcmp needs equal ones; its running time does not
    // depend on where the bytes differ.
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), got.size()) == 0;
  }

  // The body's size as sent: the HTTP library has already inflated a compressed one.
  static size_t wireSize(const httplib::Request& req) {
    const std::string length = req.get_header_value("Content-Length");
    size_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // Falls back to the body as received from the library when the header is absent or not a plain
    // number, as with a chunked request; for a compressed body that is the inflated size.
    return ec == std::errc() && end == length.data() + length.size() ? n : req.body.size();
  }

  static bool isGzip(const httplib::Request& req) {
    return req.get_header_value("Content-Encoding") == "gzip";
  }

  // The encodings the HTTP library inflates before the body reaches us; it passes any other
  // through as it came, which we cannot read.
  static bool readableEncoding(const httplib::Request& req) {
    // Repeated headers could mean stacked encodings, so they count as unreadable.
    if (req.get_header_value_count("Content-Encoding") > 1) return false;
    const std::string encoding = req.get_header_value("Content-Encoding");
    return encoding.empty() || encoding == "identity" || encoding == "gzip" ||
           encoding == "deflate";
  }

  static bool isJson(const httplib::Request& req) {
    const std::string header = req.get_header_value("Content-Type");
    std::string_view type = header;
    // Drops parameters: "Application/JSON ; charset=utf-8" is cut at the semicolon, loses its
    // trailing blank and then matches without regard to case. Without a semicolon the whole text
    // is kept.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    constexpr std::string_view kJson = "application/json";
    if (type.size() != kJson.size()) return false;
    for (size_t i = 0; i < type.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(type[i])) != kJson[i]) return false;
    }
    return true;
  }

  // Returns void so that handlers can write "return reject(...)". These answers are not part of
  // the refused counter, which counts only what admit turns away.
  void reject(const httplib::Request& req, httplib::Response& res, int status,
              const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain");
    if (!opt_.quiet) say(fmt::format("rejected {}: {} {}", req.path, status, why));
  }

  // Applies the current outage mode. Returns false when the answer has been decided here;
  // `*seen` is the mode applied.
  bool admit(const httplib::Request& req, httplib::Response& res, Mode* seen) {
    // The order below decides which setting wins. A hang ignores everything else, the delay comes
    // before a refusal or reset, and the size limit is looked at last. All of this precedes the
    // key check, so a refusal also answers requests with a wrong key.
    std::unique_lock lock(modeMu_);
    // The request keeps this copy to its end, so a change made while it is delayed affects only
    // later requests.
    const Mode mode = mode_;
    *seen = mode;
    if (mode.kind == Mode::Kind::kHang) {
      const uint64_t generation = generation_;
      if (!opt_.quiet) say(fmt::format("hanging {}", req.path));
      // Waiting gives up modeMu_, which lets handleMode in. Comparing generations instead of kinds
      // means a quick change from hang to accept and back still releases this request.
      modeCv_.wait(lock, [&] { return stopping_ || generation_ != generation; });
      res.status = 503;
      res.set_header("Connection", "close");
      return false;
    }
    if (mode.delayMs > 0) {
      // Only stopping cuts the delay short. A mode change wakes the thread too, but the condition
      // is still false and it sleeps on until the time is up.
      modeCv_.wait_for(lock, std::chrono::milliseconds(mode.delayMs), [&] { return stopping_; });
    }
    if (mode.kind == Mode::Kind::kRefuse) {
      // Released before printing, so slow output does not hold up other requests at the mode.
      lock.unlock();
      ++refused_;
      res.status = mode.status;
      if (!mode.retryAfter.empty()) res.set_header("Retry-After", mode.retryAfter);
      if (!opt_.quiet) say(fmt::format("refused {}: {}", req.path, mode.status));
      return false;
    }
    if (mode.kind == Mode::Kind::kReset) {
      lock.unlock();
      reset(req, res);
      return false;
    }
    // Measured as sent, not inflated. With a limit of 102400 a body of exactly that size passes
    // and 102401 bytes are refused.
    if (mode.maxBodyBytes > 0 && static_cast<int64_t>(wireSize(req)) > mode.maxBodyBytes) {
      lock.unlock();
      // Both counters rise, which makes too_large a part of refused and not an addition to it.
      ++refused_;
      ++tooLarge_;
      res.status = 413;
      if (!opt_.quiet) {
        say(fmt::format("too large {}: {} bytes (at most {})", req.path, wireSize(req),
                        mode.maxBodyBytes));
      }
      return false;
    }
    return true;
  }

  // Reached from admit for a plain reset, and from the handlers after recording when the answer is
  // to be lost. The status and header set here are what the client gets if the connection could
  // not be cut.
  void reset(const httplib::Request& req, httplib::Response& res) {
    ++resets_;
    res.status = 503;  // written nowhere once the reset has taken
    res.set_header("Connection", "close");
    const bool done = resetConnection(req);
    if (!opt_.quiet) say(fmt::format("reset {}{}", req.path, done ? "" : " failed: closing"));
  }

  // Copies the body into the worker's padded buffer, minified when its events are written out
  // (the agent sends compact JSON, so that is a plain copy in practice).
  static std::optional<size_t> load(Scratch& s, const std::string& body, bool minify) {
    // The buffer only grows, so after the largest batch a worker needs no further allocation here.
    if (s.padded.size() < body.size() + simdjson::SIMDJSON_PADDING) {
      s.padded.resize(body.size() + simdjson::SIMDJSON_PADDING);
    }
    size_t len = body.size();
    if (minify) {
      // Minifying does not validate the JSON fully; the DOM parse that follows does. len becomes
      // the shorter length, and later steps must use it in place of the body's size.
      if (simdjson::minify(body.data(), body.size(), s.padded.data(), len)) return std::nullopt;
    } else {
      std::memcpy(s.padded.data(), body.data(), len);
    }
    return len;
  }

  void handleEvents(const httplib::Request& req, httplib::Response& res) {
    Mode mode;
    if (!admit(req, res, &mode)) return;
    if (!authorized(req)) return reject(req, res, 401, "missing or wrong bearer key");
    if (!isJson(req)) return reject(req, res, 415, "Content-Type must be application/json");
    if (!readableEncoding(req)) {
      return reject(req, res, 415, "Content-Encoding must be gzip, deflate or none");
    }

    // One per worker thread, so no lock is needed and the buffers and parsers keep their memory
    // between batches.
    thread_local Scratch s;
    // Splitting is needed only if someone reads the lines: the out file, or the printout when
    // --quiet does not suppress it.
    const bool writeOut = outFd_ >= 0 || (opt_.printEvents && !opt_.quiet);
    auto len = load(s, req.body, writeOut);
    if (!len) return reject(req, res, 400, "invalid JSON");

    // The DOM parse validates the whole batch; the events are only walked, not decoded.
    simdjson::dom::element root;
    // The false tells simdjson not to copy the input for padding, which load has already provided.
    if (auto err = s.dom.parse(s.padded.data(), *len, false).get(root)) {
      return reject(req, res, 400, fmt::format("invalid JSON: {}", simdjson::error_message(err)));
    }
    simdjson::dom::array events;
    if (root.get_array().get(events)) return reject(req, res, 400, "body is not a JSON array");
    size_t count = 0;
    // All elements are checked before anything is recorded, so one bad event rejects the whole
    // batch. The number in the message counts from zero: [{},5] reports event 1.
    for (simdjson::dom::element event : events) {
      if (!event.is_object()) {
        return reject(req, res, 400, fmt::format("event {} is not a JSON object", count));
      }
      ++count;
    }
    std::string_view channel;
    // The view points into the DOM parser's memory and stays valid until this worker parses again;
    // split uses the other parser. A first event without a text under this key leaves it empty,
    // which is no error.
    if (count > 0 && events.at(0)["Channel"].get_string().get(channel)) channel = {};

    if (writeOut && count > 0 && !split(s, *len)) {
      return reject(req, res, 400, "could not split the batch");
    }
    // Recording comes before the answer, so a client that reads 200 knows the batch was counted.
    // False means the sink is stopping and nothing was kept.
    if (!record(writeOut ? s.lines : std::string(), count, wireSize(req), isGzip(req))) {
      res.status = 503;
      res.set_header("Connection", "close");
      return;
    }
    if (!opt_.quiet) {
      std::string line = fmt::format("batch: {} events", count);
      if (!channel.empty()) line += fmt::format(" (first Channel={})", printable(channel));
      if (opt_.printEvents) {
        // split ends every line with a line break, so the search always finds one.
        for (size_t pos = 0; pos < s.lines.size();) {
          size_t nl = s.lines.find('\n', pos);
          line += "\n  " + printable(std::string_view(s.lines).substr(pos, nl - pos));
          pos = nl + 1;
        }
      }
      say(line);
    }
    // The batch is counted and printed by now; a client that sends it again will have it recorded
    // twice.
    if (mode.kind == Mode::Kind::kLoseAnswer) return reset(req, res);
    res.status = 200;
    // Doubled braces are literal ones in fmt: three events give {"accepted":3}.
    std::string answer = fmt::format("{{\"accepted\":{}}}", count);
    if (mode.trickleMs > 0) return trickle(res, answer, mode.trickleMs);
    res.set_content(answer, "application/json");
  }

  // The status line and headers at once, then the body a byte at a time, padded to 20 bytes.
  void trickle(httplib::Response& res, std::string body, int everyMs) {
    // {"accepted":3} has 14 characters and gets 6 blanks, which JSON permits after a value. The
    // maximum keeps a longer answer from being cut.
    body.resize(std::max<size_t>(body.size(), 20), ' ');
    // Taken before the lambda moves body away. The lambda owns the text because it runs after this
    // function has returned.
    const size_t length = body.size();
    res.set_content_provider(
        length, "application/json",
        [this, body = std::move(body), everyMs](size_t offset, size_t, httplib::DataSink& out) {
          {
            std::unique_lock lock(modeMu_);
            // The first byte goes out without waiting, so a 20-byte body takes 19 pauses: 1.9
            // seconds at 100 ms.
            if (offset > 0) {
              modeCv_.wait_for(lock, std::chrono::milliseconds(everyMs), [&] { return stopping_; });
            }
            // Returning false ends the transfer early. The lock ends with this block, so a slow
            // client cannot block the mode during the write.
            if (stopping_) return false;
          }
          return out.write(body.data() + offset, 1);
        });
  }

  // One line per event, each the event's own (minified) text, into s.lines.
  static bool split(Scratch& s, size_t len) {
    // Reads the buffer the DOM parse has already accepted, this time for the raw text of each
    // object. That text has no line breaks of its own: minifying removed those between tokens, and
    // valid JSON strings cannot contain them unescaped.
    s.lines.clear();
    simdjson::ondemand::document doc;
    if (s.ondemand.iterate(s.padded.data(), len, s.padded.size()).get(doc)) return false;
    simdjson::ondemand::array events;
    if (doc.get_array().get(events)) return false;
    for (auto element : events) {
      simdjson::ondemand::object event;
      std::string_view raw;
      if (element.get_object().get(event) || event.raw_json().get(raw)) return false;
      s.lines.append(raw);
      s.lines += '\n';
    }
    return true;
  }

  // Appends a batch's lines to the out file and counts it, unless the sink is stopping.
  bool record(const std::string& lines, size_t count, size_t wireBytes, bool gzip) {
    // Held over both the write and the counting, so batches never mix in the file and they are
    // counted in the order they are written.
    std::lock_guard lock(outMu_);
    if (closed_) return false;
    if (outFd_ >= 0) append(lines);
    batches_ += 1;
    events_ += count;
    wireBytes_ += wireBytes;
    if (gzip) gzipBatches_ += 1;
    return true;
  }

  // The caller holds outMu_. write may take only part of the data or be interrupted by a signal,
  // so the loop goes on from where it got to.
  void append(const std::string& lines) {
    const char* p = lines.data();
    size_t left = lines.size();
    while (left > 0) {
      ssize_t n = write(outFd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fmt::print(stderr, "ingest-sink: writing {}: {}\n", opt_.outPath, strerror(errno));
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }

  // Passes the same checks as a batch but is never written to the out file.
  void handleHeartbeat(const httplib::Request& req, httplib::Response& res) {
    Mode mode;
    if (!admit(req, res, &mode)) return;
    if (!authorized(req)) return reject(req, res, 401, "missing or wrong bearer key");
    if (!isJson(req)) return reject(req, res, 415, "Content-Type must be application/json");
    if (!readableEncoding(req)) {
      return reject(req, res, 415, "Content-Encoding must be gzip, deflate or none");
    }
    simdjson::dom::parser parser;
    simdjson::dom::object body;
    if (parser.parse(req.body).get_object().get(body)) {
      return reject(req, res, 400, "body is not a JSON object");
    }
    std::string_view id = "<none>";
    std::string_view os = "<none>";
    if (body["agent.id"].get_string().get(id)) id = "<none>";
    if (body["agent.os"].get_string().get(os)) os = "<none>";
    heartbeats_ += 1;
    if (!opt_.quiet) {
      say(fmt::format("heartbeat: agent.id={} agent.os={}", printable(id), printable(os)));
    }
    if (mode.kind == Mode::Kind::kLoseAnswer) return reset(req, res);
    res.status = 200;
  }

  void handleMode(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return reject(req, res, 401, "missing or wrong bearer key");
    std::unique_lock lock(modeMu_);
    // Starts from the current mode, so settings the request does not name are kept. Errors below
    // return before the copy is stored and leave the mode unchanged.
    Mode next = mode_;
    // Counts the kinds named, since they exclude each other: "accept&hang" reaches 2 and is
    // answered 400.
    int kinds = 0;
    if (req.has_param("accept")) {
      next.kind = Mode::Kind::kAccept;
      ++kinds;
    }
    if (req.has_param("hang")) {
      next.kind = Mode::Kind::kHang;
      ++kinds;
    }
    if (req.has_param("reset")) {
      next.kind = Mode::Kind::kReset;
      ++kinds;
    }
    if (req.has_param("lose-answer")) {
      next.kind = Mode::Kind::kLoseAnswer;
      ++kinds;
    }
    if (req.has_param("refuse")) {
      auto status = parseInt(req.get_param_value("refuse"), 300, 599);
      if (!status) {
        lock.unlock();
        return reject(req, res, 400, "refuse needs a status from 300 to 599");
      }
      next.kind = Mode::Kind::kRefuse;
      next.status = *status;
      // Replaced with every refusal, so a value from an earlier one does not carry over when the
      // parameter is left out.
      next.retryAfter = req.has_param("retry-after") ? req.get_param_value("retry-after") : "";
      ++kinds;
    }
    int settings = 0;  // the delay and the body limit go with any kind, or alone
    if (req.has_param("delay-ms")) {
      auto delay = parseInt(req.get_param_value("delay-ms"), 0, 3600 * 1000);
      if (!delay) {
        lock.unlock();
        return reject(req, res, 400, "delay-ms needs a number of milliseconds");
      }
      next.delayMs = *delay;
      ++settings;
    }
    if (req.has_param("trickle-ms")) {
      auto ms = parseInt(req.get_param_value("trickle-ms"), 0, 3600 * 1000);
      if (!ms) {
        lock.unlock();
        return reject(req, res, 400, "trickle-ms needs a number of milliseconds");
      }
      next.trickleMs = *ms;
      ++settings;
    }
    if (req.has_param("max-body-bytes")) {
      auto limit =
          parseInt<int64_t>(req.get_param_value("max-body-bytes"), 0, int64_t{kMaxBodyBytes});
      if (!limit) {
        lock.unlock();
        return reject(req, res, 400, "max-body-bytes needs a number of bytes");
      }
      next.maxBodyBytes = *limit;
      ++settings;
    }
    if (kinds + settings == 0 || kinds > 1) {
      lock.unlock();
      return reject(req, res, 400,
                    "give one of accept, refuse=STATUS, hang, reset, lose-answer, and/or "
                    "delay-ms=N, max-body-bytes=N, trickle-ms=N");
    }
    mode_ = next;
    // Raised for changes of settings too: "delay-ms=200" during a hang releases the held requests
    // with 503, while the mode stays hang and new requests are held again.
    ++generation_;
    modeCv_.notify_all();
    lock.unlock();
    // Describes the local copy, because another control request may change mode_ once the lock is
    // released.
    const std::string text = describe(next);
    if (!opt_.quiet) say("mode: " + text);
    res.status = 200;
    res.set_content("mode: " + text + "\n", "text/plain");
  }

  // Counters are read one after another without outMu_, so under load they may come from slightly
  // different moments.
  void handleStats(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return reject(req, res, 401, "missing or wrong bearer key");
    std::string mode;
    {
      std::lock_guard lock(modeMu_);
      mode = describe(mode_);
    }
    res.status = 200;
    res.set_content(
        fmt::format(
            R"({{"batches":{},"events":{},"heartbeats":{},"refused":{},"resets":{},"too_large":{},"wire_bytes":{},"gzip_batches":{},"mode":"{}"}})",
            batches_.load(), events_.load(), heartbeats_.load(), refused_.load(), resets_.load(),
            tooLarge_.load(), wireBytes_.load(), gzipBatches_.load(), mode),
        "application/json");
  }

  // Constant after construction, so workers read it without a lock. Its mode is the starting one;
  // the live one is mode_.
  const Options opt_;
  int outFd_ = -1;
  std::mutex outMu_;  // guards the out file, the batch counters below it and closed_
  bool closed_ = false;
  std::mutex printMu_;

  // Guards mode_, generation_ and stopping_.
  std::mutex modeMu_;
  // Hung, delayed and trickling requests all wait here on different conditions, so it has to be
  // signalled with notify_all.
  std::condition_variable modeCv_;
  Mode mode_;
  uint64_t generation_ = 0;  // bumped by every mode change; releases held requests
  bool stopping_ = false;

  // Atomic because the statistics and the summary read the counters without a lock, and those
  // outside record are also raised without one.
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> heartbeats_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> resets_{0};
  std::atomic<uint64_t> tooLarge_{0};
  std::atomic<uint64_t> wireBytes_{0};
  std::atomic<uint64_t> gzipBatches_{0};
};

// Returns null when the server is not usable, as with a certificate or key that cannot be loaded,
// so the caller must check.
std::unique_ptr<httplib::Server> makeServer(const Options& opt) {
  std::unique_ptr<httplib::Server> svr;
  if (opt.certPath.empty()) {
    svr = std::make_unique<httplib::Server>();
  } else {
    svr = std::make_unique<httplib::SSLServer>(opt.certPath.c_str(), opt.keyPath.c_str());
  }
  if (!svr->is_valid()) return nullptr;
  // The HTTP library takes ownership of the pool and deletes it.
  svr->new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Sends small writes at once; otherwise the single bytes of a trickled body could be gathered
  // into fewer packets.
  svr->set_tcp_nodelay(true);
  svr->set_keep_alive_max_count(1000000);
  svr->set_keep_alive_timeout(30);
  svr->set_read_timeout(30);
  svr->set_payload_max_length(kMaxBodyBytes);
  return svr;
}

}  // namespace

// Exits with 2 for bad arguments, 1 if the file, certificate or address cannot be used or the
// listener fails, and 0 after a signal.
int main(int argc, char** argv) {
  Options opt;
  bool help = false;
  if (std::string err = parseArgs(argc, argv, opt, help); !err.empty()) {
    fmt::print(stderr, "ingest-sink: {}\n(see ingest-sink --help)\n", err);
    return 2;
  }
  if (help) {
    // Passed as an argument and not as the format, since the text contains braces that fmt would
    // try to interpret.
    fmt::print("{}", kUsage);
    return 0;
  }

  // SIGINT and SIGTERM are taken by one thread with sigwait; every other thread inherits the
  // blocked mask. Writes to a peer that went away must not kill the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to come before any thread is created: a thread started earlier would not inherit the mask,
  // and a signal delivered to it would end the process without a summary.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server, so it is destroyed after it.
  Sink sink(opt);
  if (!sink.openOut()) return 1;
  auto svr = makeServer(opt);
  if (!svr) {
    fmt::print(stderr, "ingest-sink: cannot use certificate {} with key {}\n", opt.certPath,
               opt.keyPath);
    return 1;
  }
  sink.routes(*svr);

  int port = opt.port;
  // For port 0 the system chooses, and the number returned is the one printed below; a failure in
  // either branch ends up as -1.
  if (port == 0) {
    port = svr->bind_to_any_port(opt.host);
  } else if (!svr->bind_to_port(opt.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    fmt::print(stderr, "ingest-sink: cannot listen on {}:{}\n", opt.host, opt.port);
    return 1;
  }
  const bool v6 = opt.host.find(':') != std::string::npos;
  // Printed only after binding has succeeded, and even with --quiet, so a test can wait for this
  // line and read the port from it.
  sink.say(fmt::format("listening on {}://{}{}{}:{}", opt.certPath.empty() ? "http" : "https",
                       v6 ? "[" : "", opt.host, v6 ? "]" : "", port));
  if (opt.mode.kind != Mode::Kind::kAccept || opt.mode.delayMs > 0 || opt.mode.maxBodyBytes > 0 ||
      opt.mode.trickleMs > 0) {
    sink.say("mode: " + describe(opt.mode));
  }

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // Comes before stop so that hung and delayed requests are released and their workers can
    // finish.
    sink.finish();
    svr->stop();
    // The listener waits for its workers, and a worker holds an idle keep-alive connection
    // until the client closes it; do not let a connected agent keep the sink alive.
    std::unique_lock lock(doneMu);
    if (!doneCv.wait_for(lock, std::chrono::milliseconds(500), [&] { return done; })) {
      sink.say(sink.summary());
      // Leaves without destructors or joins, which could wait on the busy workers. The summary is
      // already flushed by say, and main does not get to print a second one.
      _exit(0);
    }
  });
  // Blocks here until the waiter calls stop or the listener fails.
  const bool served = svr->listen_after_bind();
  {
    // Set under the lock so that the waiter cannot miss it between testing done and going to
    // sleep.
    std::lock_guard lock(doneMu);
    done = true;
  }
  doneCv.notify_all();
  // The listener may also end on its own: wake the waiter if it still sits in sigwait.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // The waiter uses local variables of main by reference, so it must end before they do. If it had
  // already received a signal, the extra one does no harm, as the signal is blocked in that
  // thread.
  waiter.join();
  sink.say(sink.summary());
  return served ? 0 : 1;
}
