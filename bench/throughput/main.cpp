// End-to-end throughput: a log file written in full beforehand, the built agent reading it
// from its start, the ingest sink receiving the batches over local HTTP.
//
// Every line carries a sequence number ("bseq" and digits: in the rule label of a filter
// log line, in the signature of an EVE alert), so the sink's JSON Lines output tells which
// lines arrived. Measured per run: the wall time from the agent's start until the sink holds
// every number, the agent's CPU time (user + system, from wait4 after SIGTERM) and its peak
// resident size, duplicates and missing lines, and the sink's own CPU time (to see whether
// the sink, not the agent, sets the pace).
//
// The wall time holds two waits of the agent's design: its first read comes one second
// after its start, and the last, partial batch goes at a batch tick (every second here).
// Short files are therefore dominated by them; a million lines or more are not.
//
// Beside the agent's rows, each input gets its floor: the CPU time (user + system, from
// wait4, start and exit included) of a process of its own, this tool run again, that
// reads the same file (from the page cache) with std::ifstream and splits it with
// std::getline into a string line by line, and for EVE also finds the alert lines with
// memmem: the plainest program that reads and splits the file, measured as the agent is.
// The agent's CPU per line is shown as a multiple of that floor, both measured in the
// same run, so figures from different machines compare. A second row gives a lower bound:
// this process reading 64 KiB chunks and finding line ends with memchr, copying nothing,
// which leaves out the stream buffer's copy, the per-line string and the process (some
// 2-3x less); the agent's multiple of it is shown too. Reading the file cold (not from the
// page cache) costs more system time again; the agent reads lines just written, so the
// floor reads warm pages as the agent does.
//
// The other end has a floor too: posting the same bytes. For the plain cases at the default
// batch size, the events the sink took from the agent's first run are posted again, as
// bodies of the same size, by a process of its own with libcurl over one connection (only
// the posts timed). On loopback the kernel delivers to the sink inside the sender's system
// calls, so this floor holds the receiving side's TCP work as well as the sending side's.
// The agent's CPU per line less this floor is what its own work costs (reading, parsing,
// writing the JSON, batching, and what its sender spends beyond one plain connection).
//
// Two variants of the filter log case: the agent sending gzip bodies (the sink's count of
// bytes received gives the bytes on the wire per event), and the sink answering each request
// after 50 ms, as a server across a long link would.
//
// The latency mode runs the agent at its default settings on a file that grows by 1,000
// filter log lines a second, and reports the time from each line's write to its event's
// arrival at the sink (median, 99th percentile): mostly the wait for the follower's next
// read, once a second, since a batch of 100 fills in a tenth of that.
//
//   e2e_throughput [--mode filterlog|filterlog-gzip|filterlog-slow|eve|eve-8k|latency|all]
//                  [--lines N] [--batch-size N] [--runs N] [--latency-seconds N]
//                  [--agent PATH] [--sink PATH] [--keep] [--wrap CMD]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>
#include <fmt/format.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "Usage: e2e_throughput [options]\n"
    "\n"
    "Writes a log file, runs the agent on it from its start against a local ingest sink and\n"
    "reports wall time, lines per second, the agent's CPU time and peak memory.\n"
    "\n"
    "  --mode M         filterlog, filterlog-gzip, filterlog-slow, eve, eve-8k, latency or\n"
    "                   all (default all); filterlog-gzip has the agent send gzip bodies,\n"
    "                   filterlog-slow has the sink answer after 50 ms (on a third of the\n"
    "                   lines); eve-8k is the EVE mix with every other alert 8 KiB long\n"
    "                   (5 % of the lines), the agent's max_batch_bytes at its default;\n"
    "                   latency writes 1,000 filter log lines a second to a file the agent\n"
    "                   follows, at its default settings, and reports each line's time from\n"
    "                   its write to its event's arrival at the sink\n"
    "  --latency-seconds N  how long the latency mode writes (default 10)\n"
    "  --lines N        lines in the file (default 1000000 filter log, 2000000 EVE)\n"
    "  --batch-size N   only this batch size (default: 100 and 1000 for the filter log,\n"
    "                   100 for EVE)\n"
    "  --runs N         runs of each case; the best and the spread are shown (default 5)\n"
    "  --agent PATH     the agent binary (default: the one built alongside)\n"
    "  --sink PATH      the ingest sink binary (default: the one built alongside)\n"
    "  --keep           keep the work directory\n"
    "  --wrap CMD       run the agent under CMD (words split at spaces), for a profile:\n"
    "                   --wrap 'valgrind --tool=callgrind' (figures are then the wrapper's;\n"
    "                   both get the SIGTERM, being one process group)\n";

constexpr std::string_view kApiKey = "bench-key";
constexpr std::string_view kMarker = "bseq";

// ---------------------------------------------------------------------------------------
// Options

struct Options {
  bool filterLog = true;
  bool filterLogGzip = true;
  bool filterLogSlow = true;
  bool eve = true;
  bool eve8k = true;
  bool latency = true;
  int64_t latencySeconds = 10;
  int64_t filterLogLines = 1'000'000;
  int64_t eveLines = 2'000'000;
  std::vector<int64_t> filterLogBatches = {100, 1000};
  std::vector<int64_t> eveBatches = {100};
  int runs = 5;
  std::string agent = AGENT_BINARY;
  std::string sink = SINK_BINARY;
  bool keep = false;
  std::vector<std::string> wrap;
  std::string self;  // this tool, run again for the process floor
};

std::optional<int64_t> positive(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// nullopt after printing why (or the usage, for --help: then exit 0).
std::optional<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "-h" || name == "--help") {
      fmt::print("{}", kUsage);
      std::exit(0);
    }
    if (name == "--keep") {
      o.keep = true;
      continue;
    }
    if (i + 1 >= argc) {
      fmt::print(stderr, "e2e_throughput: {} needs a value\n{}", name, kUsage);
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    if (name == "--mode") {
      o.filterLog = value == "filterlog" || value == "all";
      o.filterLogGzip = value == "filterlog-gzip" || value == "all";
      o.filterLogSlow = value == "filterlog-slow" || value == "all";
      o.eve = value == "eve" || value == "all";
      o.eve8k = value == "eve-8k" || value == "all";
      o.latency = value == "latency" || value == "all";
      if (!o.filterLog && !o.filterLogGzip && !o.filterLogSlow && !o.eve && !o.eve8k &&
          !o.latency) {
        fmt::print(stderr,
                   "e2e_throughput: --mode takes filterlog, filterlog-gzip, filterlog-slow, eve, "
                   "eve-8k, latency or all\n");
        return std::nullopt;
      }
    } else if (name == "--agent") {
      o.agent = value;
    } else if (name == "--sink") {
      o.sink = value;
    } else if (name == "--wrap") {
      std::istringstream words{std::string(value)};
      o.wrap.assign(std::istream_iterator<std::string>(words), {});
    } else if (name == "--lines" || name == "--batch-size" || name == "--runs" ||
               name == "--latency-seconds") {
      std::optional<int64_t> n = positive(value);
      if (!n) {
        fmt::print(stderr, "e2e_throughput: {} takes a positive whole number\n", name);
        return std::nullopt;
      }
      if (name == "--lines") {
        o.filterLogLines = o.eveLines = *n;
      } else if (name == "--latency-seconds") {
        o.latencySeconds = *n;
      } else if (name == "--batch-size") {
        o.filterLogBatches = o.eveBatches = {*n};
      } else {
        o.runs = static_cast<int>(std::min<int64_t>(*n, 100));
      }
    } else {
      fmt::print(stderr, "e2e_throughput: unknown option {}\n{}", name, kUsage);
      return std::nullopt;
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------
// Files

class WorkDir {
 public:
  explicit WorkDir(bool keep) : keep_(keep) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/e2e-throughput.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      fmt::print(stderr, "e2e_throughput: mkdtemp {}: {}\n", pattern, strerror(errno));
      std::exit(1);
    }
    path_ = pattern;
  }
  ~WorkDir() {
    std::error_code ec;
    if (!keep_) std::filesystem::remove_all(path_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_;
};

// Writes through a large buffer; exits on a failed write (a benchmark has no use for half a file).
class FileWriter {
 public:
  FileWriter(const std::string& path, mode_t mode) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd_ < 0) fail();
    buf_.reserve(kFlushAt + 64 * 1024);
  }
  // Synced: the gigabytes of input written just before the runs are otherwise written back
  // during the first of them, which then cost more than the rest.
  ~FileWriter() {
    flush();
    ::fsync(fd_);
    ::close(fd_);
  }
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  std::string& buffer() { return buf_; }
  void maybeFlush() {
    if (buf_.size() >= kFlushAt) flush();
  }
  void flush() {
    const char* p = buf_.data();
    size_t left = buf_.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail();
      p += n;
      left -= static_cast<size_t>(n);
    }
    buf_.clear();
  }

 private:
  static constexpr size_t kFlushAt = size_t{1} << 20;
  [[noreturn]] void fail() {
    fmt::print(stderr, "e2e_throughput: writing {}: {}\n", path_, strerror(errno));
    std::exit(1);
  }
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

void writeFile(const std::string& path, std::string_view content) {
  FileWriter w(path, 0600);
  w.buffer().append(content);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------------------
// Input generation: deterministic, so every run of every build reads the same bytes.

// xorshift64*: fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Du;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }

 private:
  uint64_t s_;
};

// Local time fields of an instant at a fixed offset from UTC.
struct LocalTime {
  struct tm tm {};
  int64_t micros = 0;
};

LocalTime localTime(int64_t epochMicros, int offsetSeconds) {
  LocalTime t;
  time_t secs = static_cast<time_t>(epochMicros / 1'000'000 + offsetSeconds);
  ::gmtime_r(&secs, &t.tm);
  t.micros = epochMicros % 1'000'000;
  return t;
}

constexpr int64_t kStartMicros = 1714563910'000000;  // 2024-05-01T11:45:10Z
constexpr int kZoneSeconds = 2 * 3600;               // the firewall runs at +02:00

template <typename Out>
void formatLocal(Out out, const LocalTime& t, std::string_view zone) {
  fmt::format_to(out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}", t.tm.tm_year + 1900,
                 t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec, t.micros,
                 zone);
}

std::string ipv4(Rng& r, std::string_view net) {
  return fmt::format("{}.{}", net, 1 + r.below(254));
}
std::string ipv6(Rng& r, std::string_view net) {
  return fmt::format("{}{:x}:{:x}", net, r.below(0xffff) + 1, r.below(0xffff) + 1);
}

const char* const kInterfaces[] = {"vtnet0", "vtnet1", "igb0", "igb1", "lagg0_vlan20"};

// One filter log line as the syslog service writes pf's records (RFC 5424): IPv4 TCP, UDP
// and ICMP, IPv6 TCP, UDP and ICMPv6, blocked and passed, the sequence number in the label.
void appendFilterLogLine(std::string& out, int64_t seq, Rng& r) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "<134>1 ");
  formatLocal(it, localTime(kStartMicros + seq * 20, kZoneSeconds), "+02:00");
  fmt::format_to(it, " fw1.example.org filterlog 61422 - [meta sequenceId=\"{}\"] ", seq + 1);

  const bool block = r.below(10) < 6;
  const char* action = block ? "block" : "pass";
  const char* dir = block ? "in" : (r.below(4) == 0 ? "in" : "out");
  const char* iface = kInterfaces[r.below(std::size(kInterfaces))];
  const unsigned rule = block ? 3 + r.below(12) : 70 + r.below(30);
  fmt::format_to(it, "{},,,{}{:028},{},match,{},{},", rule, kMarker, seq, iface, action, dir);

  const uint32_t kind = r.below(100);
  const unsigned sport = 1024 + r.below(64000);
  if (kind < 45) {  // IPv4 TCP
    static const unsigned kPorts[] = {22, 80, 443, 3389, 8080, 25, 445};
    fmt::format_to(
        it, "4,0x0,,{},{},0,DF,6,tcp,{},{},{},{},{},0,S,{},,64240,,mss;sackOK;TS;nop;wscale",
        block ? 52 + r.below(12) : 64, r.below(65535), 60, ipv4(r, "198.51.100"),
        ipv4(r, "192.0.2"), sport, kPorts[r.below(std::size(kPorts))], r.next() & 0xffffffff);
  } else if (kind < 70) {  // IPv4 UDP
    static const unsigned kPorts[] = {53, 123, 137, 161, 443, 1900, 5353};
    unsigned len = 40 + r.below(400);
    fmt::format_to(it, "4,0x0,,{},{},0,none,17,udp,{},{},{},{},{},{}", 64 + r.below(64),
                   r.below(65535), len, ipv4(r, "10.0.0"), ipv4(r, "203.0.113"), sport,
                   kPorts[r.below(std::size(kPorts))], len - 20);
  } else if (kind < 78) {  // IPv4 ICMP echo
    fmt::format_to(it, "4,0x0,,{},{},0,none,1,icmp,84,{},{},request,{},{}", 52 + r.below(12),
                   r.below(65535), ipv4(r, "198.51.100"), ipv4(r, "192.0.2"), r.below(65535),
                   r.below(1000));
  } else if (kind < 88) {  // IPv6 TCP
    fmt::format_to(it, "6,0x00,0x00000,{},tcp,6,40,{},{},{},443,20,S,{},,64800,,mss",
                   50 + r.below(14), ipv6(r, "2001:db8:85a3::"), ipv6(r, "2001:db8:1::"), sport,
                   r.next() & 0xffffffff);
  } else if (kind < 96) {  // IPv6 UDP
    fmt::format_to(it, "6,0x00,0x00000,64,udp,17,76,{},{},{},53,76", ipv6(r, "2001:db8::"),
                   ipv6(r, "2001:db8:1::"), sport);
  } else {  // ICMPv6 neighbour solicitation
    fmt::format_to(it, "6,0x00,0x00000,255,ipv6-icmp,58,32,{},ff02::1:ff00:1,datalength=32",
                   ipv6(r, "fe80::1c2b:"));
  }
  out += '\n';
}

// A text with @NAME@ fields, cut once into literal pieces and field numbers.
class Template {
 public:
  Template(std::string_view text, const std::vector<std::string_view>& names) {
    for (;;) {
      size_t at = text.find('@');
      if (at == std::string_view::npos) break;
      size_t close = text.find('@', at + 1);
      auto field = std::find(names.begin(), names.end(), text.substr(at + 1, close - at - 1));
      if (close == std::string_view::npos || field == names.end()) std::abort();  // a typo here
      literals_.emplace_back(text.substr(0, at));
      fields_.push_back(static_cast<size_t>(field - names.begin()));
      text.remove_prefix(close + 1);
    }
    literals_.emplace_back(text);
  }

  void render(std::string& out, const std::vector<std::string>& values) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      out += literals_[i];
      out += values[fields_[i]];
    }
    out += literals_.back();
  }

 private:
  std::vector<std::string> literals_;
  std::vector<size_t> fields_;
};

const std::vector<std::string_view> kEveFields = {"TS", "FLOW", "SPORT", "SEQ"};

// Records as Suricata writes them: a closed TLS flow, a DNS answer, an HTTP transaction and
// an alert with rule metadata, TLS details and the payload.
constexpr std::string_view kFlow =
    R"({"timestamp":"@TS@","flow_id":@FLOW@,"in_iface":"em0","event_type":"flow",)"
    R"("src_ip":"192.168.1.23","src_port":@SPORT@,"dest_ip":"142.250.185.78","dest_port":443,)"
    R"("proto":"TCP","app_proto":"tls","flow":{"pkts_toserver":18,"pkts_toclient":21,)"
    R"("bytes_toserver":2733,"bytes_toclient":9868,"start":"2024-05-01T13:44:41.209431+0200",)"
    R"("end":"2024-05-01T13:45:11.874512+0200","age":30,"state":"closed","reason":"timeout",)"
    R"("alerted":false},"community_id":"1:LQU9qZlK+B5F3KDmev6m5PMibrg=",)"
    R"("tcp":{"tcp_flags":"1b","tcp_flags_ts":"1b","tcp_flags_tc":"1b","syn":true,)"
    R"("fin":true,"psh":true,"ack":true,"state":"closed","ts_max_regions":1,)"
    R"("tc_max_regions":1}})";

constexpr std::string_view kDns =
    R"({"timestamp":"@TS@","flow_id":@FLOW@,"in_iface":"em0","event_type":"dns",)"
    R"("src_ip":"192.168.1.23","src_port":@SPORT@,"dest_ip":"192.168.1.1","dest_port":53,)"
    R"("proto":"UDP","pkt_src":"wire/pcap","community_id":"1:0+xhZ9dU3ZQ0c8Fh6xWmB2cn5Nw=",)"
    R"("dns":{"version":2,"type":"answer","id":44321,"flags":"8180","qr":true,"rd":true,)"
    R"("ra":true,"opcode":0,"rrname":"www.example.org","rrtype":"A","rcode":"NOERROR",)"
    R"("answers":[{"rrname":"www.example.org","rrtype":"CNAME","ttl":3600,)"
    R"("rdata":"example.org.cdn.net"},{"rrname":"example.org.cdn.net","rrtype":"A","ttl":60,)"
    R"("rdata":"93.184.216.34"},{"rrname":"example.org.cdn.net","rrtype":"A","ttl":60,)"
    R"("rdata":"93.184.216.35"}],"grouped":{"A":["93.184.216.34","93.184.216.35"],)"
    R"("CNAME":["example.org.cdn.net"]}}})";

constexpr std::string_view kHttp =
    R"({"timestamp":"@TS@","flow_id":@FLOW@,"in_iface":"em0","event_type":"http",)"
    R"("src_ip":"192.168.1.40","src_port":@SPORT@,"dest_ip":"198.51.100.20","dest_port":80,)"
    R"("proto":"TCP","pkt_src":"wire/pcap","community_id":"1:r6b3mN8cQzYp2cKx2u6JzT4y1eA=",)"
    R"("tx_id":0,"http":{"hostname":"updates.example.net",)"
    R"("url":"/v2/catalog/index.json?channel=stable&arch=amd64",)"
    R"("http_user_agent":"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko))"
    R"( Chrome/124.0.0.0 Safari/537.36","http_content_type":"application/json",)"
    R"("accept":"application/json, text/plain, */*","accept_encoding":"gzip, deflate",)"
    R"("accept_language":"en-US,en;q=0.9","referer":"http://updates.example.net/",)"
    R"("http_method":"GET","protocol":"HTTP/1.1","status":200,"length":18342,)"
    R"("request_headers":[{"name":"Host","value":"updates.example.net"},)"
    R"({"name":"Connection","value":"keep-alive"},{"name":"Cache-Control","value":"no-cache"}],)"
    R"("response_headers":[{"name":"Server","value":"nginx"},)"
    R"({"name":"Date","value":"Wed, 01 May 2024 11:45:13 GMT"},)"
    R"({"name":"Content-Type","value":"application/json"},)"
    R"({"name":"ETag","value":"\"5f3c1a9e-47a6\""}]}})";

constexpr std::string_view kAlert =
    R"({"timestamp":"@TS@","flow_id":@FLOW@,"in_iface":"em0","event_type":"alert",)"
    R"("src_ip":"203.0.113.7","src_port":@SPORT@,"dest_ip":"192.0.2.10","dest_port":443,)"
    R"("proto":"TCP","pkt_src":"wire/pcap","community_id":"1:Xr8Hb4cG0C1b6dQ1t4mE2wS+5nA=",)"
    R"("tx_id":0,"alert":{"action":"allowed","gid":1,"signature_id":9000001,"rev":3,)"
    R"("signature":"ET EXPLOIT Example exploit attempt @SEQ@",)"
    R"("category":"Web Application Attack","severity":1,"metadata":{"affected_product":)"
    R"(["Web_Server_Applications"],"attack_target":["Web_Server"],"created_at":["2024_01_15"],)"
    R"("deployment":["Perimeter"],"signature_severity":["Major"],"updated_at":["2024_03_02"],)"
    R"("mitre_tactic_id":["TA0001"],"mitre_tactic_name":["Initial_Access"],)"
    R"("mitre_technique_id":["T1190"],"mitre_technique_name":["Exploit_Public_Facing_Application"]}},)"
    R"("app_proto":"tls","tls":{"subject":"CN=shop.example","issuerdn":"C=US, O=Example CA, CN=R3",)"
    R"("serial":"04:A1:2B:7C:33:90:1D","fingerprint":"3a:91:0c:5e:aa:17:42:be:90:11:6f:0d:c4:2e:)"
    R"(88:19:d2:7a:5b:e4","sni":"shop.example","version":"TLS 1.2",)"
    R"("notbefore":"2024-03-01T00:00:00","notafter":"2024-05-30T23:59:59","ja3":{"hash":)"
    R"("e7d705a3286e19ea42f587b344ee6865","string":"771,4865-4866-4867-49195-49199,0-23-65281-10-11"}},)"
    R"("flow":{"pkts_toserver":4,"pkts_toclient":3,"bytes_toserver":517,"bytes_toclient":1403,)"
    R"("start":"2024-05-01T13:45:10.050000+0200","src_ip":"203.0.113.7","dest_ip":"192.0.2.10",)"
    R"("src_port":@SPORT@,"dest_port":443},"payload":"FgMBAgABAAH8AwNmMh0r5Yc4dQ2Yk0m3fJ3Qe9wT)"
    R"(Xb7s2kq8mA1nZ4cV6pL0gR5tH2jK9uW3yE7iO1aS4dF6gH8jK0lQ2wE4rT6yU8iO0pA1sD3fG5hJ7kL9zX1cV3bN5m)"
    R"(M7qW9eR1tY3uI5oP7aS9dF1gH3jK5lZ7xC9vB1nM3qW5eR7tY9uI1oP3aS5dF7gH9jK1lZ3xC5vB7nM9q==",)"
    R"("payload_printable":"......f2.+..8u..M.|..{...l..","stream":0,"packet":)"
    R"("AAAAAAAAAAAAAAAACABFAAA8AABAAEAGAAB/AAABfwAAAckyAbv3Kz5tAAAAAKACqqr+MAAAAgT/1wQCCAoA",)"
    R"("packet_info":{"linktype":1},"host":"fw1"})";

// One alert in every ten lines, the rest flows, DNS answers and HTTP transactions. With
// large alerts, every other alert (one line in twenty) is kLargeAlertBytes long, newline
// included: its signature is padded after the sequence number.
constexpr size_t kLargeAlertBytes = 8192;
struct EveMix {
  Template flow{kFlow, kEveFields};
  Template dns{kDns, kEveFields};
  Template http{kHttp, kEveFields};
  Template alert{kAlert, kEveFields};
  const Template* cycle[10] = {&flow, &dns, &http, &flow, &dns, &alert, &http, &flow, &dns, &http};
};

// Appends EVE line number `line`; returns whether it is an alert (then numbered `alertSeq`).
bool appendEveLine(std::string& out, const EveMix& mix, int64_t line, int64_t alertSeq, Rng& r,
                   std::vector<std::string>& values, bool largeAlerts) {
  const Template* t = mix.cycle[line % 10];
  values[0].clear();
  formatLocal(std::back_inserter(values[0]), localTime(kStartMicros + line * 10, kZoneSeconds),
              "+0200");
  values[1] = fmt::format("{}", 1'000'000'000'000'000 + (r.next() >> 14));
  values[2] = fmt::format("{}", 1024 + r.below(64000));
  values[3] = fmt::format("{}{:010}", kMarker, alertSeq);
  if (largeAlerts && line % 20 == 15) {
    const size_t start = out.size();
    t->render(out, values);
    const size_t length = out.size() - start + 1;
    out.resize(start);
    values[3] += ' ';
    values[3].append(kLargeAlertBytes - std::min(length + 1, kLargeAlertBytes), 'P');
  }
  t->render(out, values);
  out += '\n';
  return t == &mix.alert;
}

struct Input {
  std::string path;
  int64_t lines = 0;
  int64_t expected = 0;  // numbered events the sink must receive: [0, expected)
  int64_t bytes = 0;
};

Input writeFilterLog(const std::string& path, int64_t lines) {
  FileWriter w(path, 0644);
  Rng r(0x5eed'f11e'0001);
  int64_t bytes = 0;
  for (int64_t seq = 0; seq < lines; ++seq) {
    size_t before = w.buffer().size();
    appendFilterLogLine(w.buffer(), seq, r);
    bytes += static_cast<int64_t>(w.buffer().size() - before);
    w.maybeFlush();
  }
  return {path, lines, lines, bytes};
}

Input writeEve(const std::string& path, int64_t lines, bool largeAlerts) {
  FileWriter w(path, 0644);
  Rng r(0x5eed'e7e0'0002);
  EveMix mix;
  std::vector<std::string> values(kEveFields.size());
  int64_t alerts = 0;
  int64_t bytes = 0;
  for (int64_t line = 0; line < lines; ++line) {
    size_t before = w.buffer().size();
    alerts += appendEveLine(w.buffer(), mix, line, alerts, r, values, largeAlerts);
    bytes += static_cast<int64_t>(w.buffer().size() - before);
    w.maybeFlush();
  }
  return {path, lines, alerts, bytes};
}

// ---------------------------------------------------------------------------------------
// Child processes

class Child {
 public:
  // Standard output and error go to logPath. The child leads a process group of its own,
  // so that a wrapper (--wrap) and the agent under it are signalled together.
  static Child spawn(const std::vector<std::string>& args, const std::string& logPath) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    c.log_ = logPath;
    int err = posix_spawnp(&c.pid_, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      fmt::print(stderr, "e2e_throughput: starting {}: {}\n", args[0], strerror(err));
      std::exit(1);
    }
    return c;
  }

  Child() = default;
  Child(Child&& o) noexcept : pid_(o.pid_), log_(std::move(o.log_)) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      if (pid_ > 0) stop();
      pid_ = std::exchange(o.pid_, -1);
      log_ = std::move(o.log_);
    }
    return *this;
  }
  ~Child() {
    if (pid_ > 0) stop();
  }

  // SIGTERM to the group, then SIGKILL if the child has not ended after `grace`; the
  // child's resource usage (with that of the children it waited for). Whatever of the
  // group outlives the child is killed: no process is left behind.
  struct rusage stop(std::chrono::milliseconds grace = 10s) {
    struct rusage ru {};
    if (pid_ <= 0) return ru;
    ::kill(-pid_, SIGTERM);
    Clock::time_point deadline = Clock::now() + grace;
    int status = 0;
    for (;;) {
      pid_t r = ::wait4(pid_, &status, WNOHANG, &ru);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (Clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::wait4(pid_, &status, 0, &ru);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return ru;
  }

  // Waits for the child to end by itself; its resource usage.
  struct rusage wait() {
    struct rusage ru {};
    int status = 0;
    while (pid_ > 0 && ::wait4(pid_, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return ru;
  }

  // Leaves an ended child unreaped, so that stop() still gets its resource usage.
  bool running() const {
    siginfo_t info{};
    return pid_ > 0 &&
           ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

double cpuSeconds(const struct rusage& ru) {
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// ru_maxrss is in kilobytes on Linux and the BSDs alike.
double peakMiB(const struct rusage& ru) {
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// ---------------------------------------------------------------------------------------
// The sink

// One plain HTTP/1.1 request on a fresh connection; the whole answer, or "" on failure.
std::string httpGet(int port, std::string_view target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Connection: close\r\n\r\n",
        target, port, kApiKey);
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

std::optional<int64_t> jsonCount(std::string_view text, std::string_view key) {
  std::string quoted = fmt::format("\"{}\":", key);
  size_t at = text.find(quoted);
  if (at == std::string_view::npos) return std::nullopt;
  const char* p = text.data() + at + quoted.size();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

struct Sink {
  Child process;
  int port = 0;
  std::string outPath;

  std::optional<int64_t> events() const {
    return jsonCount(httpGet(port, "/control/stats"), "events");
  }
  std::optional<int64_t> wireBytes() const {
    return jsonCount(httpGet(port, "/control/stats"), "wire_bytes");
  }
};

// How the sink answers and what the agent sends, by mode.
constexpr int kSlowAnswerMs = 50;
bool slowSink(const std::string& mode) {
  return mode == "filterlog-slow";
}
bool gzipBodies(const std::string& mode) {
  return mode == "filterlog-gzip";
}

Sink startSink(const Options& o, const WorkDir& dir, const std::string& tag,
               const std::string& mode) {
  Sink s;
  s.outPath = dir.file(tag + "-events.jsonl");
  std::string log = dir.file(tag + "-sink.log");
  std::vector<std::string> args = {
      o.sink,  "--listen", "127.0.0.1:0", "--api-key", std::string(kApiKey),
      "--out", s.outPath,  "--quiet"};
  if (slowSink(mode)) args.insert(args.end(), {"--delay-ms", std::to_string(kSlowAnswerMs)});
  s.process = Child::spawn(args, log);
  // The first line names the port.
  Clock::time_point deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    std::string text = readFile(log);
    size_t nl = text.find('\n');
    size_t colon = text.rfind(':', nl);
    if (nl != std::string::npos && colon != std::string::npos &&
        text.starts_with("listening on http://")) {
      s.port = std::atoi(text.c_str() + colon + 1);
      return s;
    }
    if (!s.process.running()) break;
    std::this_thread::sleep_for(10ms);
  }
  fmt::print(stderr, "e2e_throughput: the sink did not start; its output:\n{}\n", readFile(log));
  std::exit(1);
}

// Follows the sink's JSON Lines output as it grows and notes which numbers have arrived.
class Arrivals {
 public:
  Arrivals(std::string path, int64_t expected)
      : path_(std::move(path)), expected_(expected), seen_(static_cast<size_t>(expected)) {}

  // Notes, for each number, the time of the first refresh that found it.
  void noteTimes() { firstSeen_.assign(static_cast<size_t>(expected_), Clock::time_point{}); }
  const std::vector<Clock::time_point>& firstSeen() const { return firstSeen_; }

  void refresh() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char>& buf = buf_;
    buf.resize(size_t{4} << 20);
    for (;;) {
      ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset_));
      if (n <= 0) break;
      now_ = Clock::now();  // the lines read arrived before this
      offset_ += n;
      size_t start = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (buf[i] != '\n') continue;
        partial_.append(buf.data() + start, i - start);
        line(partial_);
        partial_.clear();
        start = i + 1;
      }
      partial_.append(buf.data() + start, static_cast<size_t>(n) - start);
    }
    ::close(fd);
  }

  bool complete() const { return distinct_ == expected_; }
  int64_t events() const { return events_; }
  int64_t duplicates() const { return events_ - distinct_ - unnumbered_; }
  int64_t missing() const { return expected_ - distinct_; }
  int64_t unnumbered() const { return unnumbered_; }

 private:
  void line(std::string_view text) {
    ++events_;
    size_t at = text.find(kMarker);
    int64_t seq = -1;
    if (at != std::string_view::npos) {
      const char* p = text.data() + at + kMarker.size();
      std::from_chars(p, text.data() + text.size(), seq);
    }
    if (seq < 0 || seq >= expected_) {
      ++unnumbered_;
      return;
    }
    if (!seen_[static_cast<size_t>(seq)]) {
      seen_[static_cast<size_t>(seq)] = true;
      ++distinct_;
      if (!firstSeen_.empty()) firstSeen_[static_cast<size_t>(seq)] = now_;
    }
  }

  std::string path_;
  int64_t expected_;
  std::vector<bool> seen_;
  int64_t offset_ = 0;
  std::string partial_;
  int64_t events_ = 0;
  int64_t distinct_ = 0;
  int64_t unnumbered_ = 0;
  std::vector<Clock::time_point> firstSeen_;
  Clock::time_point now_{};
  std::vector<char> buf_;
};

// ---------------------------------------------------------------------------------------
// The floors: what a plain reader of the same file spends

volatile int64_t gFloorAlerts = 0;

double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

constexpr std::string_view kAlertType = R"("event_type":"alert")";

// The child's side of the process floor (--floor-read): the file read with std::ifstream
// and split with std::getline into a string, line by line, as the plainest program that
// reads and splits it would; with findAlerts each line is also searched for an alert's
// event type. Prints the counts, so that nothing is optimised away.
int floorRead(const std::string& path, bool findAlerts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  // memmem, as the lower bound below: std::string::find stops at every quotation mark of
  // a JSON line, and not every standard library has std::boyer_moore_horspool_searcher.
  std::string line;
  int64_t lines = 0;
  int64_t alerts = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (findAlerts &&
        ::memmem(line.data(), line.size(), kAlertType.data(), kAlertType.size()) != nullptr) {
      ++alerts;
    }
  }
  fmt::print("{} lines, {} alerts\n", lines, alerts);
  return 0;
}

// CPU per line, user + system. (Its peak memory is not shown: on Linux a process's high
// water mark survives exec, so it would be this tool's size at the spawn.)
struct FloorRun {
  double micros = 0;
};

// The floor the targets are measured against: floorRead in a process of its own, timed
// by wait4 as the agent is (its start and exit included, as the agent's are).
FloorRun processFloor(const Options& o, const WorkDir& dir, const Input& in, bool findAlerts) {
  Child c = Child::spawn({o.self, "--floor-read", in.path, findAlerts ? "alerts" : "lines"},
                         dir.file("floor.log"));
  struct rusage ru = c.wait();
  return {cpuSeconds(ru) * 1e6 / static_cast<double>(in.lines)};
}

// A lower bound, not a target's floor: CPU microseconds per line of this thread reading
// the file in 64 KiB chunks, as the agent's follower does, and finding the line ends with
// memchr, copying nothing; with findAlerts, also looking in each line for an EVE alert's
// event type. Best of three passes.
double memchrFloorMicrosPerLine(const std::string& path, bool findAlerts) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double start = threadCpuSeconds();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> buf(64 * 1024);
    std::string carry;  // a line cut by the end of a chunk
    int64_t lines = 0;
    int64_t alerts = 0;
    auto line = [&](std::string_view text) {
      ++lines;
      if (findAlerts &&
          ::memmem(text.data(), text.size(), kAlertType.data(), kAlertType.size()) != nullptr) {
        ++alerts;
      }
    };
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      for (;;) {
        const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
        if (nl == nullptr) break;
        const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data());
        if (carry.empty()) {
          line(chunk.substr(0, len));
        } else {
          carry.append(chunk.data(), len);
          line(carry);
          carry.clear();
        }
        chunk.remove_prefix(len + 1);
      }
      carry.append(chunk);
    }
    ::close(fd);
    const double micros = (threadCpuSeconds() - start) * 1e6 / static_cast<double>(lines);
    if (pass == 0 || micros < best) best = micros;
    gFloorAlerts = alerts;  // keeps the search from being optimised away
  }
  return best;
}

struct Floors {
  double process = 0;  // best of the runs; the ratios' floor
  double memchr = 0;
};

Floors measureFloors(const Options& o, const WorkDir& dir, const std::string& mode,
                     const Input& in) {
  const bool findAlerts = !mode.starts_with("filterlog");
  const std::string what = findAlerts ? "read, split and find alerts" : "read and split";
  std::vector<FloorRun> runs;
  for (int run = 0; run < o.runs; ++run) runs.push_back(processFloor(o, dir, in, findAlerts));
  auto [lo, hi] =
      std::minmax_element(runs.begin(), runs.end(),
                          [](const FloorRun& a, const FloorRun& b) { return a.micros < b.micros; });
  Floors f{lo->micros, memchrFloorMicrosPerLine(in.path, findAlerts)};
  fmt::print(
      "floor      {:<14} {} lines, {:.1f} MiB, {}: a process of its own (getline into a "
      "string): {:.3f} us/line best, {:.3f}-{:.3f} over {} runs ({:.0f} lines/s of one core)\n",
      mode, in.lines, static_cast<double>(in.bytes) / 1048576, what, f.process, lo->micros,
      hi->micros, runs.size(), 1e6 / f.process);
  fmt::print(
      "floor      {:<14} lower bound, in this process (64 KiB reads, memchr, no copy): {:.3f} "
      "us/line, best of 3\n",
      mode, f.memchr);
  std::fflush(stdout);
  return f;
}

// ---------------------------------------------------------------------------------------
// The posting floor: what sending the agent's own bodies costs

size_t discardAnswer(char*, size_t size, size_t n, void*) {
  return size * n;
}

// The child's side (--floor-post): the events the sink took from the agent (its JSON Lines
// output holds each event's text as the agent sent it) posted again to a sink, `batch` to a
// body, with libcurl over one kept-alive connection and the agent's headers. Only the
// posts are timed, by the thread's CPU time (user and system): on loopback the kernel's
// delivery to the sink runs in the sender's system calls, here as in the agent. Prints
// "<events> <bodies> <CPU microseconds>".
int floorPost(const std::string& url, const std::string& eventsPath, int64_t batch) {
  std::ifstream in(eventsPath, std::ios::binary);
  if (!in || curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  CURL* h = curl_easy_init();
  if (h == nullptr) return 1;
  const std::string authorization = fmt::format("Authorization: Bearer {}", kApiKey);
  curl_slist* headers = nullptr;
  for (const char* header : {"Content-Type: application/json", authorization.c_str(), "Expect:"}) {
    headers = curl_slist_append(headers, header);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardAnswer);
  std::string body;
  std::string line;
  int64_t events = 0;
  int64_t bodies = 0;
  double cpu = 0;
  int status = 0;
  auto post = [&] {
    body += ']';
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    const double start = threadCpuSeconds();
    CURLcode rc = curl_easy_perform(h);
    cpu += threadCpuSeconds() - start;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (rc != CURLE_OK || code != 200) {
      fmt::print(stderr, "e2e_throughput: posting: {}, HTTP {}\n", curl_easy_strerror(rc), code);
      status = 1;
    }
    ++bodies;
    body.clear();
  };
  while (status == 0 && std::getline(in, line)) {
    body += body.empty() ? '[' : ',';
    body += line;
    if (++events % batch == 0) post();
  }
  if (status == 0 && !body.empty()) post();
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  fmt::print("{} {} {:.0f}\n", events, bodies, cpu * 1e6);
  return status;
}

// CPU microseconds per line of the input of posting its events (in eventsPath) again:
// floorPost in a process of its own, to a sink of its own, once a run; the best and the
// worst of the runs. Nothing (0) when a run failed.
struct PostFloor {
  double best = 0;
  double worst = 0;
};

PostFloor measurePostFloor(const Options& o, const WorkDir& dir, const std::string& mode,
                           const std::string& eventsPath, int64_t batch, int64_t lines) {
  PostFloor f;
  for (int run = 0; run < o.runs; ++run) {
    const std::string tag = fmt::format("{}-post-floor-{}", mode, run);
    Sink sink = startSink(o, dir, tag, mode);
    const std::string log = dir.file(tag + ".log");
    Child c = Child::spawn(
        {o.self, "--floor-post", fmt::format("http://127.0.0.1:{}/v1/events", sink.port),
         eventsPath, std::to_string(batch)},
        log);
    c.wait();
    sink.process.stop();
    std::error_code ec;
    std::filesystem::remove(sink.outPath, ec);
    int64_t events = 0;
    int64_t bodies = 0;
    double micros = 0;
    std::istringstream answer(readFile(log));
    if (!(answer >> events >> bodies >> micros) || events == 0) {
      fmt::print(stderr, "e2e_throughput: the posting floor failed:\n{}\n", readFile(log));
      return {};
    }
    const double perLine = micros / static_cast<double>(lines);
    f.best = run == 0 ? perLine : std::min(f.best, perLine);
    f.worst = std::max(f.worst, perLine);
  }
  fmt::print(
      "floor      {:<14} posting the agent's events again, {} to a body (libcurl, one "
      "connection): {:.3f} us/line best, {:.3f}-{:.3f} over {} runs\n",
      mode, batch, f.best, f.best, f.worst, o.runs);
  std::fflush(stdout);
  return f;
}

// ---------------------------------------------------------------------------------------
// One run

struct Result {
  std::string mode;
  int64_t batch = 0;
  int64_t lines = 0;
  double wall = 0;        // agent start until the sink held every number
  double firstEvent = 0;  // agent start until the sink held one event
  double cpu = 0;
  double peakMiB = 0;
  double sinkCpu = 0;
  int64_t switches = 0;     // the agent's context switches, voluntary or not
  double wirePerEvent = 0;  // bytes of the batches' bodies as sent, per event
  int64_t duplicates = 0;
  int64_t missing = 0;
  bool complete = false;

  double linesPerSecond() const { return wall > 0 ? static_cast<double>(lines) / wall : 0; }
  double microsPerLine() const { return cpu * 1e6 / static_cast<double>(lines); }
};

std::string agentConfig(const std::string& mode, int port, int64_t batch,
                        const std::string& inputPath) {
  std::string sources =
      mode.starts_with("filterlog")
          ? fmt::format(R"("enable_filterlog": true, "filterlog_path": "{}", )"
                        R"("filterlog_skip_pass": false)",
                        inputPath)
          : fmt::format(R"("enable_filterlog": false, "suricata_eve_path": "{}")", inputPath);
  return fmt::format(
      R"({{"server_url": "http://127.0.0.1:{}", "api_key": "{}", "agent_id": "bench-agent", )"
      R"("batch_size": {}, "batch_interval_seconds": 1, "compression": "{}", {}}})"
      "\n",
      port, kApiKey, batch, gzipBodies(mode) ? "gzip" : "none", sources);
}

// With keepEventsAt, the sink's output (the events as the agent sent them) is moved there.
Result runOnce(const Options& o, const WorkDir& dir, const std::string& mode, const Input& in,
               int64_t batch, int run, const std::string& keepEventsAt = {}) {
  const std::string tag = fmt::format("{}-{}-{}", mode, batch, run);
  Sink sink = startSink(o, dir, tag, mode);

  const std::string configPath = dir.file(tag + "-agent.json");
  const std::string statePath = dir.file(tag + "-state.json");
  writeFile(configPath, agentConfig(mode, sink.port, batch, in.path));
  writeFile(statePath, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");

  Result res;
  res.mode = mode;
  res.batch = batch;
  res.lines = in.lines;
  Arrivals arrivals(sink.outPath, in.expected);
  // Generous: a slow build or a busy machine still finishes, a stuck agent does not hang us.
  const auto timeout = 60s + std::chrono::seconds(in.lines / 20'000);

  const Clock::time_point start = Clock::now();
  std::vector<std::string> command = o.wrap;
  command.insert(command.end(), {o.agent, "-config", configPath, "-state", statePath});
  Child agent = Child::spawn(command, dir.file(tag + "-agent.log"));
  int64_t lastLooked = -1;
  for (;;) {
    std::this_thread::sleep_for(5ms);
    Clock::time_point now = Clock::now();
    int64_t count = sink.events().value_or(0);
    if (count > 0 && res.firstEvent == 0) {
      res.firstEvent = std::chrono::duration<double>(now - start).count();
    }
    // The sink counts a batch after writing it out: what it counts is in the file.
    if (count >= in.expected && count != lastLooked) {
      lastLooked = count;
      arrivals.refresh();
      if (arrivals.complete()) {
        res.wall = std::chrono::duration<double>(now - start).count();
        break;
      }
    }
    if (now - start > timeout || !agent.running()) break;
  }

  if (std::optional<int64_t> wire = sink.wireBytes(); wire && in.expected > 0) {
    res.wirePerEvent = static_cast<double>(*wire) / static_cast<double>(in.expected);
  }
  struct rusage ru = agent.stop();
  res.cpu = cpuSeconds(ru);
  res.peakMiB = peakMiB(ru);
  res.switches = ru.ru_nvcsw + ru.ru_nivcsw;
  res.sinkCpu = cpuSeconds(sink.process.stop());
  arrivals.refresh();  // whatever came after the last look
  res.complete = arrivals.complete();
  res.duplicates = arrivals.duplicates();
  res.missing = arrivals.missing();
  if (!res.complete) {
    fmt::print(stderr, "e2e_throughput: {} lines missing; the agent's output:\n{}\n", res.missing,
               readFile(dir.file(tag + "-agent.log")));
  }
  std::error_code ec;
  if (!keepEventsAt.empty()) {
    std::filesystem::rename(sink.outPath, keepEventsAt, ec);
  } else if (!o.keep) {
    std::filesystem::remove(sink.outPath, ec);  // the largest file by far
  }
  return res;
}

// ---------------------------------------------------------------------------------------
// Latency: one line a millisecond, each timed from its write to its event at the sink

struct LatencyResult {
  int64_t lines = 0;
  int64_t missing = 0;
  double medianMs = 0;
  double p99Ms = 0;
  double maxMs = 0;
  double cpu = 0;
};

// The agent at its default batch size and interval follows a file that is empty at its
// start; a second and a half later (its first read comes after one), a line is appended
// every millisecond. A thread looks at the sink's output every 2 ms, so an arrival is
// seen at most that much late. The follower reads once a second and a batch of 100 fills
// in a tenth of that, so the wait for the next read is most of a line's latency.
LatencyResult runLatency(const Options& o, const WorkDir& dir, int run) {
  const std::string tag = fmt::format("latency-{}", run);
  Sink sink = startSink(o, dir, tag, "latency");
  const std::string logPath = dir.file(tag + ".log");
  writeFile(logPath, "");
  const std::string configPath = dir.file(tag + "-agent.json");
  const std::string statePath = dir.file(tag + "-state.json");
  writeFile(configPath, fmt::format(R"({{"server_url": "http://127.0.0.1:{}", "api_key": "{}", )"
                                    R"("agent_id": "bench-agent", "enable_filterlog": true, )"
                                    R"("filterlog_path": "{}", "filterlog_skip_pass": false}})"
                                    "\n",
                                    sink.port, kApiKey, logPath));
  writeFile(statePath, "{\"filterlog_offset\": 0, \"suricata_offset\": 0}\n");

  const int64_t lines = o.latencySeconds * 1000;
  std::vector<Clock::time_point> written(static_cast<size_t>(lines));
  Arrivals arrivals(sink.outPath, lines);
  arrivals.noteTimes();
  std::vector<std::string> command = o.wrap;
  command.insert(command.end(), {o.agent, "-config", configPath, "-state", statePath});
  Child agent = Child::spawn(command, dir.file(tag + "-agent.log"));
  std::this_thread::sleep_for(1500ms);

  // The lines are written on past the measured ones until these have all arrived, so that
  // the last measured lines see the flow the others saw rather than its end (the end of a
  // flow leaves a partial batch waiting for the batch tick, up to batch_interval_seconds).
  std::atomic<bool> arrived{false};
  std::thread watcher([&] {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(o.latencySeconds) + 30s;
    while (!arrivals.complete() && Clock::now() < giveUp) {
      std::this_thread::sleep_for(2ms);
      arrivals.refresh();
    }
    arrived.store(true);
  });
  int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  Rng r(0x5eed'1a7e'0003);
  std::string line;
  const Clock::time_point start = Clock::now();
  for (int64_t seq = 0; seq < lines || !arrived.load(); ++seq) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(seq));
    line.clear();
    appendFilterLogLine(line, seq, r);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      fmt::print(stderr, "e2e_throughput: writing {}: {}\n", logPath, strerror(errno));
      std::exit(1);
    }
    if (seq < lines) written[static_cast<size_t>(seq)] = Clock::now();
  }
  ::close(fd);
  watcher.join();

  LatencyResult res;
  res.lines = lines;
  res.missing = arrivals.missing();
  res.cpu = cpuSeconds(agent.stop());
  sink.process.stop();
  std::vector<double> ms;
  for (size_t i = 0; i < written.size(); ++i) {
    const Clock::time_point seen = arrivals.firstSeen()[i];
    if (seen != Clock::time_point{}) {
      ms.push_back(std::chrono::duration<double, std::milli>(seen - written[i]).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    res.medianMs = ms[ms.size() / 2];
    res.p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    res.maxMs = ms.back();
  }
  std::error_code ec;
  if (!o.keep) std::filesystem::remove(sink.outPath, ec);
  return res;
}

bool runLatencyCases(const Options& o, const WorkDir& dir) {
  std::vector<LatencyResult> runs;
  for (int run = 0; run < o.runs; ++run) {
    runs.push_back(runLatency(o, dir, run));
    const LatencyResult& l = runs.back();
    fmt::print(
        "latency    1000 lines/s for {} s, default batch size and interval: median {:.1f} ms, "
        "p99 {:.1f} ms, max {:.1f} ms, agent CPU {:.2f} s, missing {}\n",
        o.latencySeconds, l.medianMs, l.p99Ms, l.maxMs, l.cpu, l.missing);
    std::fflush(stdout);
  }
  auto range = [&](auto figure) {
    auto [lo, hi] = std::minmax_element(
        runs.begin(), runs.end(),
        [&](const LatencyResult& a, const LatencyResult& b) { return figure(a) < figure(b); });
    return std::pair{figure(*lo), figure(*hi)};
  };
  auto [medLo, medHi] = range([](const LatencyResult& l) { return l.medianMs; });
  auto [p99Lo, p99Hi] = range([](const LatencyResult& l) { return l.p99Ms; });
  fmt::print("latency    over {} runs: median {:.0f}-{:.0f} ms, p99 {:.0f}-{:.0f} ms\n",
             runs.size(), medLo, medHi, p99Lo, p99Hi);
  return std::all_of(runs.begin(), runs.end(),
                     [](const LatencyResult& l) { return l.missing == 0; });
}

// ---------------------------------------------------------------------------------------
// Report

void printHeader() {
  fmt::print(
      "{:<14} {:>6} {:>10} {:>8} {:>10} {:>7} {:>8} {:>9} {:>6} {:>8} {:>8} {:>8} {:>9} {:>8}\n",
      "mode", "batch", "lines", "wall s", "lines/s", "CPU s", "us/line", "peak MiB", "dups",
      "missing", "first s", "sink CPU", "switches", "wire B/ev");
}

void printRow(const Result& r, std::string_view note = "") {
  fmt::print(
      "{:<14} {:>6} {:>10} {:>8.2f} {:>10.0f} {:>7.2f} {:>8.3f} {:>9.1f} {:>6} {:>8} {:>8.2f} "
      "{:>8.2f} {:>9} {:>8.0f}{}\n",
      r.mode, r.batch, r.lines, r.wall, r.linesPerSecond(), r.cpu, r.microsPerLine(), r.peakMiB,
      r.duplicates, r.missing, r.firstEvent, r.sinkCpu, r.switches, r.wirePerEvent, note);
  std::fflush(stdout);
}

// The targets at the default batch size, on the reference machine (2 cores, release build).
struct Targets {
  double linesPerSecond;  // at least
  double microsPerLine;   // under
  double peakMiB;         // under; 0: none
  double floorRatio;      // CPU per line under this multiple of the process floor; 0: none
  bool stable;            // CPU per line's max/min over the runs under 1.3
};
constexpr int64_t kDefaultBatchSize = 100;

std::optional<Targets> targetsFor(const std::string& mode, int64_t batch) {
  if (batch != kDefaultBatchSize) return std::nullopt;
  if (mode == "filterlog") return Targets{200'000, 2.0, 16.0, 4.0, true};
  if (mode == "eve") return Targets{500'000, 1.0, 16.0, 3.0, false};
  if (mode == "filterlog-slow") return Targets{30'000, 0, 0, 0, false};
  return std::nullopt;
}

// Each figure's best over the runs (the machine is shared: the best is the least disturbed;
// duplicates and missing lines are the worst), the spread, and the targets met or missed.
void printBest(const std::vector<Result>& runs, const Floors& floors, const PostFloor& post) {
  const double floorMicros = floors.process;
  Result best = runs.front();
  double cpuLo = best.microsPerLine();
  double cpuHi = cpuLo;
  for (const Result& r : runs) {
    cpuLo = std::min(cpuLo, r.microsPerLine());
    cpuHi = std::max(cpuHi, r.microsPerLine());
    best.wall = std::min(best.wall, r.wall);
    best.firstEvent = std::min(best.firstEvent, r.firstEvent);
    best.cpu = std::min(best.cpu, r.cpu);
    best.peakMiB = std::min(best.peakMiB, r.peakMiB);
    best.sinkCpu = std::min(best.sinkCpu, r.sinkCpu);
    best.switches = std::min(best.switches, r.switches);
    best.duplicates = std::max(best.duplicates, r.duplicates);
    best.missing = std::max(best.missing, r.missing);
  }
  if (runs.size() > 1) {
    printRow(best, fmt::format("  best of {}", runs.size()));
    auto spread = [&](auto figure) {
      auto [lo, hi] = std::minmax_element(
          runs.begin(), runs.end(),
          [&](const Result& a, const Result& b) { return figure(a) < figure(b); });
      return std::pair{figure(*lo), figure(*hi)};
    };
    auto [lLo, lHi] = spread([](const Result& r) { return r.linesPerSecond(); });
    auto [cLo, cHi] = spread([](const Result& r) { return r.microsPerLine(); });
    auto [mLo, mHi] = spread([](const Result& r) { return r.peakMiB; });
    fmt::print(
        "{:<14} {:>6} spread: {:.0f}-{:.0f} lines/s, {:.3f}-{:.3f} us/line, {:.1f}-{:.1f} MiB\n",
        best.mode, best.batch, lLo, lHi, cLo, cHi, mLo, mHi);
    if (floorMicros > 0) {
      fmt::print(
          "{:<14} {:>6} vs floor: CPU per line {:.2f}x ({:.2f}-{:.2f}x), max/min {:.2f}; "
          "{:.1f}x the in-process lower bound\n",
          best.mode, best.batch, best.microsPerLine() / floorMicros, cLo / floorMicros,
          cHi / floorMicros, cHi / cLo, best.microsPerLine() / floors.memchr);
    }
  } else if (floorMicros > 0) {
    fmt::print("{:<14} {:>6} vs floor: CPU per line {:.2f}x; {:.1f}x the in-process lower bound\n",
               best.mode, best.batch, best.microsPerLine() / floorMicros,
               best.microsPerLine() / floors.memchr);
  }
  if (post.best > 0 && floorMicros > 0) {
    // What the agent spends beyond posting its bytes: reading, parsing, writing JSON, batching.
    fmt::print(
        "{:<14} {:>6} less the posting floor: {:.3f} us/line, {:.2f}x the floor (posting "
        "alone: {:.2f}x)\n",
        best.mode, best.batch, cpuLo - post.best, (cpuLo - post.best) / floorMicros,
        post.best / floorMicros);
  }
  if (std::optional<Targets> t = targetsFor(best.mode, best.batch)) {
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::string text = fmt::format(">= {:.0f} lines/s {}", t->linesPerSecond,
                                   verdict(best.linesPerSecond() >= t->linesPerSecond));
    if (t->microsPerLine > 0) {
      text += fmt::format(", < {} us/line {}", t->microsPerLine,
                          verdict(best.microsPerLine() < t->microsPerLine));
    }
    if (t->peakMiB > 0) {
      text += fmt::format(", < {} MiB {}", t->peakMiB, verdict(best.peakMiB < t->peakMiB));
    }
    if (t->floorRatio > 0 && floorMicros > 0) {
      text += fmt::format(", <= {}x floor {}", t->floorRatio,
                          verdict(best.microsPerLine() <= t->floorRatio * floorMicros));
    }
    if (t->stable && runs.size() > 1) {
      text += fmt::format(", max/min < 1.3 {}", verdict(cpuHi / cpuLo < 1.3));
    }
    if (best.missing > 0) text += ", lines MISSING";
    fmt::print("{:<14} {:>6} targets: {}\n", best.mode, best.batch, text);
  }
}

std::string machine() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string model = "unknown CPU";
  while (std::getline(in, line)) {
    if (line.starts_with("model name")) {
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  return fmt::format("{}, {} hardware threads", model, std::thread::hardware_concurrency());
}

// False when some run did not deliver every line.
bool runCases(const Options& o, const WorkDir& dir, const std::string& mode, const Input& in,
              const std::vector<int64_t>& batches) {
  const Floors floors = measureFloors(o, dir, mode, in);
  bool complete = true;
  for (int64_t batch : batches) {
    // The posting floor for plain bodies at the default batch size: the first run's events
    // posted again.
    const bool postFloor = batch == kDefaultBatchSize && !gzipBodies(mode) && !slowSink(mode);
    const std::string sent = dir.file(mode + "-sent.jsonl");
    std::vector<Result> runs;
    for (int run = 0; run < o.runs; ++run) {
      runs.push_back(runOnce(o, dir, mode, in, batch, run, postFloor && run == 0 ? sent : ""));
      printRow(runs.back());
      complete = complete && runs.back().complete;
    }
    PostFloor post;
    if (postFloor) {
      post = measurePostFloor(o, dir, mode, sent, batch, in.lines);
      std::error_code ec;
      if (!o.keep) std::filesystem::remove(sent, ec);
    }
    printBest(runs, floors, post);
  }
  return complete;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--floor-read") {
    return floorRead(argv[2], std::string_view(argv[3]) == "alerts");
  }
  if (argc == 5 && std::string_view(argv[1]) == "--floor-post") {
    std::optional<int64_t> batch = positive(argv[4]);
    return batch ? floorPost(argv[2], argv[3], *batch) : 2;
  }
  std::optional<Options> parsed = parseOptions(argc, argv);
  if (!parsed) return 2;
  parsed->self = argv[0];
  const Options& o = *parsed;
  ::signal(SIGPIPE, SIG_IGN);

  WorkDir dir(o.keep);
  fmt::print("machine: {}\nagent:   {}\nsink:    {}\nwork:    {}{}\n", machine(), o.agent, o.sink,
             dir.path(), o.keep ? " (kept)" : "");
  fmt::print(
      "wall s: agent start until the sink holds every line's event (first s: the first one; the\n"
      "agent reads a second after its start); CPU s and peak MiB: the agent's own.\n\n");

  std::vector<std::pair<std::string, Input>> inputs;
  if (o.filterLog) {
    Input in = writeFilterLog(dir.file("filter.log"), o.filterLogLines);
    fmt::print("filter log: {} lines, {:.1f} MiB\n", in.lines,
               static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("filterlog", in);
  }
  if (o.filterLogGzip) {
    Input in = o.filterLog ? inputs.back().second
                           : writeFilterLog(dir.file("filter.log"), o.filterLogLines);
    inputs.emplace_back("filterlog-gzip", in);
  }
  if (o.filterLogSlow) {
    // A third of the lines: at the target rate some ten seconds, the first second's wait
    // and the limit's climb from 4 transfers a small part of them.
    const int64_t lines = std::max<int64_t>(o.filterLogLines / 3, 1000);
    Input in = writeFilterLog(dir.file("filter-slow.log"), lines);
    fmt::print("filter log for the slow sink: {} lines, answers after {} ms\n", in.lines,
               kSlowAnswerMs);
    inputs.emplace_back("filterlog-slow", in);
  }
  if (o.eve) {
    Input in = writeEve(dir.file("eve.json"), o.eveLines, false);
    fmt::print("EVE: {} lines, {} alerts, {:.1f} MiB\n", in.lines, in.expected,
               static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("eve", in);
  }
  if (o.eve8k) {
    Input in = writeEve(dir.file("eve-8k.json"), o.eveLines, true);
    fmt::print("EVE with 8 KiB alerts: {} lines, {} alerts (half of them 8 KiB), {:.1f} MiB\n",
               in.lines, in.expected, static_cast<double>(in.bytes) / 1048576);
    inputs.emplace_back("eve-8k", in);
  }
  fmt::print("\n");
  printHeader();
  bool allComplete = true;
  for (const auto& [mode, in] : inputs) {
    allComplete &=
        runCases(o, dir, mode, in,
                 mode == "filterlog"             ? o.filterLogBatches
                 : mode.starts_with("filterlog") ? std::vector<int64_t>{kDefaultBatchSize}
                                                 : o.eveBatches);
  }
  if (o.latency) {
    fmt::print("\n");
    allComplete &= runLatencyCases(o, dir);
  }
  return allComplete ? 0 : 1;
}
