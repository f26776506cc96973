// appendJsonString on any bytes: the result is one valid JSON string in valid UTF-8 that
// reads back as the input with every invalid byte replaced, and holds none of the
// characters the writer promises to escape.
#include <string>

#include "common/event/json_writer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agent;
  static simdjson::dom::parser parser;
  std::string_view input = fuzz::asText(data, size);

  // Appends to what is there: a prefix must be left alone.
  std::string out = "x";
  appendJsonString(out, input);
  FUZZ_CHECK(out[0] == 'x');
  std::string_view json = std::string_view(out).substr(1);

  for (char c : std::string_view("<>&")) FUZZ_CHECK(json.find(c) == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string_view::npos);

  simdjson::dom::element root = fuzz::parseJson(parser, json);
  std::string_view decoded;
  FUZZ_CHECK(root.get_string().get(decoded) == simdjson::SUCCESS);
  FUZZ_CHECK(decoded == fuzz::replaceInvalidUtf8(input));
  return 0;
}
