// One firewall log line from parser to event JSON: the fields are views into the line and
// hold no separator, the event time is always a valid event timestamp, only blank lines
// and skipped passes give no event, the event's JSON is well formed, and the JSON the
// source writes at once is that of the event of members, byte for byte.
#include <string>

#include "common/event/json_writer.h"
#include "common/text/rfc3339.h"
#include "fuzz_check.h"
#include "opnsense/filterlog_parser.h"
#include "opnsense/filterlog_source.h"

namespace {

using namespace agent;

bool blank(std::string_view line) {
  return line.find_first_not_of('\n') == std::string_view::npos;
}

void checkEvent(const Event& e, std::string_view line) {
  static simdjson::dom::parser parser;
  std::string json;
  appendEventJson(json, e);
  simdjson::dom::element root = fuzz::parseJson(parser, json);
  simdjson::dom::object obj;
  FUZZ_CHECK(root.get_object().get(obj) == simdjson::SUCCESS);
  FUZZ_CHECK(obj.size() == e.size());
  FUZZ_CHECK(e.get("Channel").text == "OPNsenseFilter");
  FUZZ_CHECK(parseTimestamp(e.get("@timestamp").text, TimeForm::Rfc3339).has_value());
  std::string_view raw = e.get("FilterlogRaw").text;
  FUZZ_CHECK(line.starts_with(raw));
}

// The JSON without its time (the first member), which for a line without a time of its own
// is the current time and differs between two calls.
std::string_view withoutTime(std::string_view json) {
  return json.substr(json.find("\","));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so that ASan sees any read past the end of the line.
  std::string line(fuzz::asText(data, size));
  std::string_view text(line);

  FilterLogFields fields = parseFilterLogLine(text);
  FUZZ_CHECK(fields.raw.data() == text.data() && fields.raw.size() == text.size());
  forEachFilterLogField(fields, [&](std::string_view key, std::string_view value) {
    FUZZ_CHECK(!key.empty() && !value.empty());
    FUZZ_CHECK(value.data() >= text.data() && value.data() + value.size() <= text.data() + size);
    FUZZ_CHECK(value.find(',') == std::string_view::npos);
  });

  std::string ts = filterLogTimestamp(text);
  FUZZ_CHECK(parseTimestamp(ts, TimeForm::Rfc3339).has_value());

  OPNsenseConfig cfg;
  cfg.AgentID = "fuzz-agent";
  for (std::optional<bool> skipPass : {std::optional<bool>(), std::optional<bool>(true)}) {
    cfg.FilterLogSkipPass = skipPass;
    std::optional<Event> event = filterLogLineToEvent(text, cfg, "fw.example");
    Event shipped;
    FUZZ_CHECK(filterLogLineToJsonEvent(text, cfg, "fw.example", shipped) == event.has_value());
    if (!event) {
      bool skipped =
          skipPass.value_or(false) &&
          parseFilterLogLine(text.substr(0, text.find_last_not_of('\n') + 1)).action() == "pass";
      FUZZ_CHECK(blank(text) || skipped);
      continue;
    }
    FUZZ_CHECK(!blank(text));
    checkEvent(*event, text);
    std::string want, got;
    appendEventJson(want, *event);
    appendEventJson(got, shipped);
    FUZZ_CHECK(withoutTime(got) == withoutTime(want));
  }
  return 0;
}
