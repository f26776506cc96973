// A firewall line to its finished JSON, on one core: the per-line cost of the filter log
// source before batching. Lines are a mix of what a busy firewall writes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/event/json_writer.h"
#include "opnsense/filterlog_parser.h"
#include "opnsense/filterlog_source.h"

namespace {

const std::string kHeader =
    "<134>1 2024-05-01T13:45:10.120934+02:00 fw1.example.org filterlog 12345 - [meta "
    "sequenceId=\"4711\"] ";
const std::string kLabel = "02f4bab031b57d1e30553ce08e0ec131";

std::vector<std::string> lines() {
  std::vector<std::string> records = {
      // IPv4 TCP SYN, blocked
      "96,,," + kLabel +
          ",vtnet0,match,block,in,4,0x0,,64,12345,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,42424,22,"
          "0,S,3721049511,,64240,,mss;sackOK;TS;nop;wscale",
      // IPv4 TCP, passed
      "77,,," + kLabel +
          ",igb1,match,pass,out,4,0x0,,63,40321,0,DF,6,tcp,52,10.0.0.5,203.0.113.80,51514,443,0,"
          "S,1127364950,,65535,,mss;nop;wscale;nop;nop;sackOK",
      // IPv4 UDP (DNS)
      "12,,," + kLabel +
          ",vtnet1,match,pass,out,4,0x0,,64,5021,0,none,17,udp,72,10.0.0.5,192.0.2.53,53211,53,52",
      // IPv4 UDP (NetBIOS broadcast), blocked
      "5,,," + kLabel +
          ",vtnet1,match,block,in,4,0x0,,128,1234,0,none,17,udp,78,203.0.113.5,192.0.2.255,137,"
          "137,58",
      // IPv4 ICMP echo
      "8,,," + kLabel +
          ",vtnet0,match,block,in,4,0x0,,52,5523,0,none,1,icmp,84,198.51.100.9,192.0.2.1,request,"
          "4321,1",
      // IPv6 TCP
      "41,,," + kLabel +
          ",igb0,match,block,in,6,0x00,0x00000,57,tcp,6,40,2001:db8:85a3::8a2e:370:7334,"
          "2001:db8:1::5,52344,443,20,S,123456789,,64800,,mss",
      // IPv6 UDP
      "42,,," + kLabel +
          ",igb0,match,pass,out,6,0x00,0x8f2a1,64,udp,17,76,2001:db8::10,2001:db8:1::53,4242,53,"
          "76",
      // IPv6 ICMPv6 neighbour solicitation
      "3,,," + kLabel +
          ",igb0,match,block,in,6,0x00,0x00000,255,ipv6-icmp,58,32,fe80::1c2b:3ff:fe4d:5e6f,"
          "ff02::1:ff00:1,datalength=32",
  };
  std::vector<std::string> out;
  for (const std::string& r : records) out.push_back(kHeader + r + "\n");
  return out;
}

agent::OPNsenseConfig config() {
  agent::OPNsenseConfig cfg;
  cfg.AgentID = "agent-7";
  cfg.FilterLogSkipPass = false;  // every line becomes an event
  return cfg;
}

void BM_ParseFilterLogLine(benchmark::State& state) {
  const auto ls = lines();
  size_t i = 0;
  for (auto _ : state) {
    auto fields = agent::parseFilterLogLine(ls[i]);
    benchmark::DoNotOptimize(fields);
    i = (i + 1) % ls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ParseFilterLogLine);

// The line's time as the source takes it: parsed and written into a buffer of its own.
void BM_FilterLogTimestamp(benchmark::State& state) {
  const auto ls = lines();
  char out[agent::kMaxTimestampLength];
  for (auto _ : state) {
    benchmark::DoNotOptimize(agent::writeTimestamp(out, agent::filterLogTime(ls[0])));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterLogTimestamp);

void BM_FilterLogLineToEvent(benchmark::State& state) {
  const auto ls = lines();
  const auto cfg = config();
  size_t i = 0;
  for (auto _ : state) {
    auto event = agent::filterLogLineToEvent(ls[i], cfg, "fw1");
    benchmark::DoNotOptimize(event);
    i = (i + 1) % ls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterLogLineToEvent);

// The whole per-line path as the source and the batcher's loop run it: parse and write
// the event's JSON into one spent event after another, then copy it into a body that is
// reused for batch after batch (100 events, the default batch size).
void BM_FilterLogLineToJson(benchmark::State& state) {
  const auto ls = lines();
  const auto cfg = config();
  std::string body;
  body.reserve(1 << 20);
  agent::Event event;
  size_t i = 0, inBatch = 0;
  for (auto _ : state) {
    agent::filterLogLineToJsonEvent(ls[i], cfg, "fw1", event);
    if (inBatch == 100) {
      body.clear();
      inBatch = 0;
    }
    body += inBatch++ == 0 ? '[' : ',';
    agent::appendEventJson(body, event);
    benchmark::DoNotOptimize(body.data());
    i = (i + 1) % ls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterLogLineToJson);

// The same through an event of members, sorted and written by the JSON writer: what the
// source did before it wrote the JSON itself, and what other sources still do.
void BM_FilterLogLineToJsonViaMembers(benchmark::State& state) {
  const auto ls = lines();
  const auto cfg = config();
  std::string body;
  body.reserve(1 << 20);
  size_t i = 0, inBatch = 0;
  for (auto _ : state) {
    auto event = agent::filterLogLineToEvent(ls[i], cfg, "fw1");
    if (inBatch == 100) {
      body.clear();
      inBatch = 0;
    }
    body += inBatch++ == 0 ? '[' : ',';
    agent::appendEventJson(body, *event);
    benchmark::DoNotOptimize(body.data());
    i = (i + 1) % ls.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_FilterLogLineToJsonViaMembers);

}  // namespace
