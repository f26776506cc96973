/*
 * Makes EVE JSON lines by filling in record texts that are cut up once, when an EveMix is built,
 * so each line costs only some number formatting and string appends. append picks a template by
 * the line's place in a cycle of ten, appendAlert takes the alert one outright, and both hand over
 * to renderLine, which fills the values and lets the template write them out. Those values are
 * rewritten for each line, so one EveMix must not be used from two threads at once.
 * numberedAlertLine stands apart and uses none of this.
 */
#include "lines/eve_lines.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "lines/local_time.h"
#include "lines/numbering.h"

namespace agent::lines {

namespace {

// A text with @NAME@ fields, cut once into literal pieces and field numbers.
class Template {
 public:
  // Cuts text at each @NAME@: for "src_port":@SPORT@,"dest_ip" it stores the literal up to the
  // colon, then field 2, and goes on from the comma. Each @ must open or close a known field, so a
  // record text can't hold a plain @.
  Template(std::string_view text, const std::vector<std::string_view>& names) {
    for (;;) {
      size_t at = text.find('@');
      if (at == std::string_view::npos) break;
      size_t close = text.find('@', at + 1);
      // Without a closing @ the length here is huge and substr trims it to the rest of the text,
      // so the check below still gets to run.
      auto field = std::find(names.begin(), names.end(), text.substr(at + 1, close - at - 1));
      if (close == std::string_view::npos || field == names.end()) std::abort();  // a typo here
      literals_.emplace_back(text.substr(0, at));
      fields_.push_back(static_cast<size_t>(field - names.begin()));
      text.remove_prefix(close + 1);
    }
    // The tail is kept even when empty, so there is one more literal than there are fields; render
    // relies on that.
    literals_.emplace_back(text);
  }

  // Appends to out without clearing it. values must follow the order of the names given to the
  // constructor.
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

// The order fixes the slots renderLine fills by index, from 0 for the time to 3 for the alert
// number. Change both together.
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

// The only template with @SEQ@, so alertSeq shows in alerts alone. It stands here once, which the
// padding in renderLine counts on; @SPORT@ stands twice and gets the same port both times.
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

// Line number `line` made from t, with the fields of the line being made kept in values.
void renderLine(const Template& t, std::vector<std::string>& values, std::string& out, int64_t line,
                int64_t alertSeq, Rng& r, bool largeAlerts) {
  values[0].clear();
  formatLocal(std::back_inserter(values[0]), localTime(kStartMicros + line * 10, kZoneSeconds),
              "+0200");
  // The shift leaves 50 bits, below 1.13e15, so the id has 16 digits. This and the port are drawn
  // whatever the template, so a line takes two numbers from the generator.
  values[1] = fmt::format("{}", 1'000'000'000'000'000 + (r.next() >> 14));
  values[2] = fmt::format("{}", 1024 + r.below(64000));
  values[3] = fmt::format("{}{:010}", kBenchMarker, alertSeq);
  if (largeAlerts && line % 20 == 15) {
    // Renders the unpadded line only to measure it, then cuts it off again, leaving what out held
    // before.
    const size_t start = out.size();
    t.render(out, values);
    const size_t length = out.size() - start + 1;
    out.resize(start);
    values[3] += ' ';
    // A line of 2000 bytes, newline counted, gets 2000 + 1 for the space + 6191 of filler = 8192.
    // The min stops the unsigned subtraction from wrapping when the line is already that long.
    values[3].append(kLargeAlertBytes - std::min(length + 1, kLargeAlertBytes), 'P');
  }
  t.render(out, values);
  out += '\n';
}

}  // namespace

std::string numberedAlertLine(int64_t seq) {
  // Doubled braces are fmt's escape for one brace. The newline needs an ordinary literal, since a
  // raw one would keep the backslash.
  return fmt::format(
      R"({{"timestamp":"2024-05-01T13:46:00+0000","event_type":"alert","src_ip":"198.51.100.9",)"
      R"("src_port":40000,"dest_ip":"192.0.2.10","dest_port":22,"proto":"TCP",)"
      R"("alert":{{"action":"blocked","signature_id":{},"rev":1,"signature":"probe {}",)"
      R"("severity":3}}}})"
      "\n",
      seq, seq);
}

// cycle points at the members beside it, so a Templates must stay where it was built; a copy's
// cycle would still point into the first object.
struct EveMix::Templates {
  Template flow{kFlow, kEveFields};
  Template dns{kDns, kEveFields};
  Template http{kHttp, kEveFields};
  Template alert{kAlert, kEveFields};
  const Template* cycle[10] = {&flow, &dns, &http, &flow, &dns, &alert, &http, &flow, &dns, &http};
};

// values_ gets its slots up front because renderLine assigns by index.
EveMix::EveMix() : templates_(std::make_unique<Templates>()), values_(kEveFields.size()) {}
// Defined here, where Templates is complete, because unique_ptr needs the full type to delete it.
EveMix::~EveMix() = default;

bool EveMix::append(std::string& out, int64_t line, int64_t alertSeq, Rng& r, bool largeAlerts) {
  const Template* t = templates_->cycle[line % 10];
  renderLine(*t, values_, out, line, alertSeq, r, largeAlerts);
  return t == &templates_->alert;
}

void EveMix::appendAlert(std::string& out, int64_t line, int64_t alertSeq, Rng& r) {
  renderLine(templates_->alert, values_, out, line, alertSeq, r, false);
}

}  // namespace agent::lines
