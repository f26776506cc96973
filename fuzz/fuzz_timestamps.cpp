// parseTimestamp in both forms: never reads past the text, gives only instants in range,
// and an instant it gives is written in the event form and read back as the same instant.
#include <string>

#include "common/text/rfc3339.h"
#include "common/text/timefmt.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  // An exact copy, so that ASan sees any read past the end of the text.
  std::string copy(fuzz::asText(data, size));
  for (TimeForm form : {TimeForm::Rfc3339, TimeForm::Suricata}) {
    std::optional<UtcTime> t = parseTimestamp(std::string_view(copy), form);
    if (!t) continue;
    FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999999999);
    std::string written = formatTimestamp(*t);
    std::optional<UtcTime> again = parseTimestamp(written, TimeForm::Rfc3339);
    if (!again) std::fprintf(stderr, "not read back: %s\n", written.c_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *t);
  }
  return 0;
}
