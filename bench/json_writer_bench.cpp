// Writing events as JSON: the sender's cost per event, into a body buffer that is reused.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "common/batch/batch.h"
#include "common/event/json_writer.h"

namespace {

// A filter log event as the source builds it: fifteen text members besides the
// timestamp, channel, provider and agent members.
agent::Event filterLogEvent() {
  agent::Event e = agent::NewEvent("OPNsenseFilter", "filterlog");
  e.SetAgent("agent-7", "opnsense", "fw1.example.org");
  e.Put("@timestamp", "2024-05-01T11:45:10.120934Z");
  e.Set("FilterlogRaw",
        "<134>1 2024-05-01T13:45:10.120934+02:00 fw1.example.org filterlog 12345 - [meta "
        "sequenceId=\"4711\"] 96,,,02f4bab031b57d1e30553ce08e0ec131,vtnet0,match,block,in,4,0x0,,"
        "64,12345,0,DF,6,tcp,60,198.51.100.23,192.0.2.10,42424,22,0,S,3721049511,,64240,,"
        "mss;sackOK;TS;nop;wscale");
  e.Set("rule_number", "96");
  e.Set("interface", "vtnet0");
  e.Set("reason", "match");
  e.Set("action", "block");
  e.Set("direction", "in");
  e.Set("ip_version", "4");
  e.Set("ttl", "64");
  e.Set("protocol", "tcp");
  e.Set("length", "60");
  e.Set("src_ip", "198.51.100.23");
  e.Set("dest_ip", "192.0.2.10");
  e.Set("src_port", "42424");
  e.Set("dest_port", "22");
  return e;
}

void BM_AppendEventJson(benchmark::State& state) {
  const agent::Event e = filterLogEvent();
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    out.clear();
    agent::appendEventJson(out, e);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendEventJson);

// A batch of 500 such events as one body.
void BM_AppendEventsJson(benchmark::State& state) {
  const std::vector<agent::Event> batch(500, filterLogEvent());
  std::string out;
  for (auto _ : state) {
    out.clear();
    agent::appendEventsJson(out, batch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_AppendEventsJson);

// A body of 100 events (the default batch size) in a new buffer each time, as a batch is
// held: written at once, in one appendEventsJson call ...
void BM_BatchBodyAtOnce(benchmark::State& state) {
  const std::vector<agent::Event> batch(100, filterLogEvent());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string body;
    agent::appendEventsJson(body, batch);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BatchBodyAtOnce);

// ... and event by event, as the batcher's loop does (BatchWriter: the size known as the body
// grows, and where each event lies kept for a split).
void BM_BatchBodyByEvent(benchmark::State& state) {
  const std::vector<agent::Event> batch(100, filterLogEvent());
  agent::BatchWriter writer(size_t{1} << 20);
  size_t bytes = 0;
  for (auto _ : state) {
    for (const agent::Event& e : batch) writer.add(e);
    agent::Batch b = writer.take();
    bytes = b.body.size();
    benchmark::DoNotOptimize(b.body.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BatchBodyByEvent);

// A text that needs escapes and replacements throughout.
void BM_AppendJsonStringEscapes(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 20; ++i) text += "a<b>&c\t\"d\"\\e\xC3\xA9\xFF\xE2\x80\xA8 ";
  std::string out;
  for (auto _ : state) {
    out.clear();
    agent::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonStringEscapes);

}  // namespace
