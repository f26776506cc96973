// JsonReader::read with the three shapes the agent reads: the configuration file, the
// resume state file and an EVE record (nested objects and text lists). Besides the
// sanitizers: a reader that keeps its buffers from earlier texts reads exactly as a new
// one does, and every text it stores is valid UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/text/json_reader.h"
#include "fuzz_check.h"
#include "opnsense/opnsense_config.h"
#include "opnsense/state.h"

namespace {

using namespace agent;

// The configuration file's members, as loadConfig reads them.
struct ConfigShape {
  OPNsenseConfig cfg;
  JsonObjectSpec members;
  ConfigShape() : members(configSpec(cfg)) {}
  auto values() const {
    const OPNsenseConfig& c = cfg;
    return std::make_tuple(c.ServerURL, c.APIKey, c.AgentID, c.CACertPath, c.InsecureSkipVerify,
                           c.BatchSize, c.MaxBatchBytes, c.BatchIntervalSecs,
                           c.HeartbeatIntervalSecs, c.SuricataEvePath, c.EnableFilterLog,
                           c.FilterLogPath, c.FilterLogSkipPass);
  }
  std::vector<const std::string*> texts() const {
    return {&cfg.ServerURL,  &cfg.APIKey,          &cfg.AgentID,
            &cfg.CACertPath, &cfg.SuricataEvePath, &cfg.FilterLogPath};
  }
};

struct StateShape {
  ResumeState state;
  JsonObjectSpec members;
  StateShape() {
    members.integer("filterlog_offset", &state.filterLog.offset)
        .integer("suricata_offset", &state.suricata.offset);
  }
  auto values() const { return std::make_tuple(state.filterLog.offset, state.suricata.offset); }
  std::vector<const std::string*> texts() const { return {}; }
};

// An EVE record, two levels deep, with lists at the bottom.
struct EveShape {
  std::string timestamp, eventType, signature;
  int64_t srcPort = 0, signatureId = 0;
  std::vector<std::string> techniques, tactics;
  JsonObjectSpec metadata, alert, members;
  EveShape() {
    metadata.textList("mitre_technique_id", &techniques).textList("mitre_tactic_name", &tactics);
    alert.integer("signature_id", &signatureId)
        .text("signature", &signature)
        .object("metadata", &metadata);
    members.text("timestamp", &timestamp)
        .text("event_type", &eventType)
        .integer("src_port", &srcPort)
        .object("alert", &alert);
  }
  auto values() const {
    return std::make_tuple(timestamp, eventType, signature, srcPort, signatureId, techniques,
                           tactics);
  }
  std::vector<const std::string*> texts() const {
    std::vector<const std::string*> t = {&timestamp, &eventType, &signature};
    for (const std::string& s : techniques) t.push_back(&s);
    for (const std::string& s : tactics) t.push_back(&s);
    return t;
  }
};

template <typename Shape>
void readBoth(JsonReader& kept, std::string_view text) {
  Shape a, b;
  Error errKept = kept.read(text, a.members);
  JsonReader fresh;
  Error errFresh = fresh.read(text, b.members);
  FUZZ_CHECK(static_cast<bool>(errKept) == static_cast<bool>(errFresh));
  if (errKept) FUZZ_CHECK(errKept.message() == errFresh.message());
  FUZZ_CHECK(a.values() == b.values());
  for (const std::string* s : a.texts()) {
    FUZZ_CHECK(simdjson::validate_utf8(s->data(), s->size()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JsonReader kept;
  // An exact copy, so that ASan sees any read past the end of the text.
  std::string text(fuzz::asText(data, size));
  readBoth<ConfigShape>(kept, text);
  readBoth<StateShape>(kept, text);
  readBoth<EveShape>(kept, text);
  return 0;
}
