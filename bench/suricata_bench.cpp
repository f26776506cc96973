// EVE lines through the Suricata line handler: lines that are not alerts must be passed
// over at a million or more a second, alerts decoded and turned into events at 300,000 or
// more a second, on one core.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/eve/suricata.h"
#include "common/event/json_writer.h"

namespace {

// One record split over adjacent literals, which are joined with nothing between them, so the
// handler gets a single line. The newline needs the ordinary literal at the end: inside a raw one,
// \n would be two characters. Though a flow, the record has the key "alerted", so the text "alert"
// alone does not mark an alert.
const std::string kFlow =
    R"({"timestamp":"2024-05-01T13:45:12.486154+0200","flow_id":1130937283154462,)"
    R"("in_iface":"em0","event_type":"flow","src_ip":"192.168.1.23","src_port":50432,)"
    R"("dest_ip":"142.250.185.78","dest_port":443,"proto":"TCP","app_proto":"tls",)"
    R"("flow":{"pkts_toserver":18,"pkts_toclient":21,"bytes_toserver":2733,)"
    R"("bytes_toclient":9868,"start":"2024-05-01T13:44:41.209431+0200",)"
    R"("end":"2024-05-01T13:45:11.874512+0200","age":30,"state":"closed","reason":"timeout",)"
    R"("alerted":false},"community_id":"1:LQU9qZlK+B5F3KDmev6m5PMibrg=",)"
    R"("tcp":{"tcp_flags":"1b","tcp_flags_ts":"1b","tcp_flags_tc":"1b","syn":true,)"
    R"("fin":true,"psh":true,"ack":true,"state":"closed","ts_max_regions":1,)"
    R"("tc_max_regions":1}})"
    "\n";

// The "dns" object has a "type" besides the record's "event_type", and its answers repeat "rrname"
// and "rrtype", so a member name here means something only together with the object it is in.
const std::string kDns =
    R"({"timestamp":"2024-05-01T13:45:12.512003+0200","flow_id":2086135480731125,)"
    R"("in_iface":"em0","event_type":"dns","src_ip":"192.168.1.23","src_port":53124,)"
    R"("dest_ip":"192.168.1.1","dest_port":53,"proto":"UDP","pkt_src":"wire/pcap",)"
    R"("community_id":"1:0+xhZ9dU3ZQ0c8Fh6xWmB2cn5Nw=","dns":{"version":2,"type":"answer",)"
    R"("id":44321,"flags":"8180","qr":true,"rd":true,"ra":true,"opcode":0,)"
    R"("rrname":"www.example.org","rrtype":"A","rcode":"NOERROR","answers":[)"
    R"({"rrname":"www.example.org","rrtype":"CNAME","ttl":3600,"rdata":"example.org.cdn.net"},)"
    R"({"rrname":"example.org.cdn.net","rrtype":"A","ttl":60,"rdata":"93.184.216.34"},)"
    R"({"rrname":"example.org.cdn.net","rrtype":"A","ttl":60,"rdata":"93.184.216.35"}],)"
    R"("grouped":{"A":["93.184.216.34","93.184.216.35"],"CNAME":["example.org.cdn.net"]}}})"
    "\n";

// Raw literals keep the ETag's backslashes, so the handler gets \" as a JSON escape and not a bare
// quote that would end the string. Where the user agent is split, the first closing parenthesis
// belongs to the text and the second ends the literal.
const std::string kHttp =
    R"({"timestamp":"2024-05-01T13:45:13.004117+0200","flow_id":1762390415260127,)"
    R"("in_iface":"em0","event_type":"http","src_ip":"192.168.1.40","src_port":41822,)"
    R"("dest_ip":"198.51.100.20","dest_port":80,"proto":"TCP","pkt_src":"wire/pcap",)"
    R"("community_id":"1:r6b3mN8cQzYp2cKx2u6JzT4y1eA=","tx_id":0,"http":{)"
    R"("hostname":"updates.example.net","url":"/v2/catalog/index.json?channel=stable&arch=amd64",)"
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
    R"({"name":"ETag","value":"\"5f3c1a9e-47a6\""}]}})"
    "\n";

// The one record here whose event_type is "alert". Its "flow" object repeats the addresses and
// ports of the top level with the same values. The fingerprint and the payload run on across
// literals, so a space or newline added at a seam would alter the value.
const std::string kAlert =
    R"({"timestamp":"2024-05-01T13:45:10.123400+0200","flow_id":1130937283154462,)"
    R"("in_iface":"em0","event_type":"alert","src_ip":"203.0.113.7","src_port":51515,)"
    R"("dest_ip":"192.0.2.10","dest_port":443,"proto":"TCP","pkt_src":"wire/pcap",)"
    R"("community_id":"1:Xr8Hb4cG0C1b6dQ1t4mE2wS+5nA=","tx_id":0,"alert":{"action":"allowed",)"
    R"("gid":1,"signature_id":9000001,"rev":3,"signature":"Example exploit attempt",)"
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
    R"("src_port":51515,"dest_port":443},"payload":"FgMBAgABAAH8AwNmMh0r5Yc4dQ2Yk0m3fJ3Qe9wT)"
    R"(Xb7s2kq8mA1nZ4cV6pL0gR5tH2jK9uW3yE7iO1aS4dF6gH8jK0lQ2wE4rT6yU8iO0pA1sD3fG5hJ7kL9zX1cV3bN5m)"
    R"(M7qW9eR1tY3uI5oP7aS9dF1gH3jK5lZ7xC9vB1nM3qW5eR7tY9uI1oP3aS5dF7gH9jK1lZ3xC5vB7nM9q==",)"
    R"("payload_printable":"......f2.+..8u..M.|..{...l..","stream":0,"packet":)"
    R"("AAAAAAAAAAAAAAAACABFAAA8AABAAEAGAAB/AAABfwAAAckyAbv3Kz5tAAAAAKACqqr+MAAAAgT/1wQCCAoA",)"
    R"("packet_info":{"linktype":1},"host":"fw1"})"
    "\n";

// Each iteration passes the whole list to one handler, so the time reported is per list, not per
// line: with ten lines, divide it by ten or read the items rate. The list holds pointers, so the
// records are not copied and must outlive the call, as the constants above do.
void runLines(benchmark::State& state, const std::vector<const std::string*>& lines) {
  agent::SuricataLineHandler handler("site-7", "opnsense", "fw1");
  size_t bytes = 0;
  for (const std::string* l : lines) bytes += l->size();
  int64_t events = 0;
  for (auto _ : state) {
    for (const std::string* l : lines) {
      // The event is destroyed at the end of each turn, so freeing it is part of the measured
      // cost.
      std::optional<agent::Event> e = handler.handle(*l);
      events += e.has_value();
      benchmark::DoNotOptimize(e);
    }
  }
  // 1,000 iterations over ten lines count as 10,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // A plain total, not a rate, so it grows with the iteration count. For lines that are to be
  // passed over it should read 0.
  state.counters["events"] = benchmark::Counter(static_cast<double>(events));
}

void BM_SuricataPassOverFlow(benchmark::State& state) {
  runLines(state, {&kFlow});
}
void BM_SuricataPassOverDns(benchmark::State& state) {
  runLines(state, {&kDns});
}
void BM_SuricataPassOverHttp(benchmark::State& state) {
  runLines(state, {&kHttp});
}
void BM_SuricataAlertToEvent(benchmark::State& state) {
  runLines(state, {&kAlert});
}

// The mix of the end-to-end target: one alert in ten lines.
void BM_SuricataOneAlertInTen(benchmark::State& state) {
  // Three flow, three DNS and three HTTP records and one alert. No two neighbours are of one kind,
  // even from the last line round to the first.
  runLines(state, {&kFlow, &kDns, &kHttp, &kFlow, &kDns, &kAlert, &kHttp, &kFlow, &kDns, &kHttp});
}

// The alert's event also written as JSON, as the client will.
void BM_SuricataAlertToJson(benchmark::State& state) {
  agent::SuricataLineHandler handler("site-7", "opnsense", "fw1");
  std::string out;
  for (auto _ : state) {
    std::optional<agent::Event> e = handler.handle(kAlert);
    // Clearing keeps the capacity, so once the buffer has grown to the event's size, later
    // iterations measure the writing and not the allocation.
    out.clear();
    // Needs kAlert to yield an event, since dereferencing an empty optional is undefined: an edit
    // to that record must keep it one the handler turns into an event.
    agent::appendEventJson(out, *e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Registering only records the function; the runs start from the benchmark main. The function
// names are what --benchmark_filter matches: "PassOver" picks the first three, "Alert" the other
// three.
BENCHMARK(BM_SuricataPassOverFlow);
BENCHMARK(BM_SuricataPassOverDns);
BENCHMARK(BM_SuricataPassOverHttp);
BENCHMARK(BM_SuricataAlertToEvent);
BENCHMARK(BM_SuricataOneAlertInTen);
BENCHMARK(BM_SuricataAlertToJson);

}  // namespace
