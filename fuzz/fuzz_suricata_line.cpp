// One EVE line through the Suricata line handler and, when it is an alert, the event's
// JSON: well formed, with the fixed members and a valid event timestamp. A handler that
// has seen other lines before treats the line as a new one does.
#include <string>

#include "common/eve/suricata.h"
#include "common/event/json_writer.h"
#include "common/text/rfc3339.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  static SuricataLineHandler kept("fuzz-agent", "opnsense", "fw.example");
  static simdjson::dom::parser parser;
  // An exact copy, so that ASan sees any read past the end of the line.
  std::string line(fuzz::asText(data, size));

  std::optional<Event> event = kept.handle(line);
  SuricataLineHandler fresh("fuzz-agent", "opnsense", "fw.example");
  std::optional<Event> again = fresh.handle(line);
  FUZZ_CHECK(event.has_value() == again.has_value());
  if (!event) return 0;

  FUZZ_CHECK(event->get("Channel").text == "Suricata");
  FUZZ_CHECK(event->get("agent.id").text == "fuzz-agent");
  FUZZ_CHECK(parseTimestamp(event->get("@timestamp").text, TimeForm::Rfc3339).has_value());

  std::string json, json2;
  appendEventJson(json, *event);
  appendEventJson(json2, *again);
  simdjson::dom::element root = fuzz::parseJson(parser, json);
  simdjson::dom::object obj;
  FUZZ_CHECK(root.get_object().get(obj) == simdjson::SUCCESS);
  FUZZ_CHECK(obj.size() == event->size());
  // The same record gives the same event, but for a current time where it had none.
  if (event->get("@timestamp").text == again->get("@timestamp").text) FUZZ_CHECK(json == json2);
  return 0;
}
