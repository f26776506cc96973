// What the fuzz targets check besides the sanitizers: a failed check prints where and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace agent::fuzz {

// The bytes of a libFuzzer input as text.
inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The JSON text is valid UTF-8 and one well-formed value; returns that value.
inline simdjson::dom::element parseJson(simdjson::dom::parser& parser, std::string_view json) {
  FUZZ_CHECK(simdjson::validate_utf8(json.data(), json.size()));
  simdjson::dom::element root;
  simdjson::error_code err = parser.parse(json.data(), json.size(), true).get(root);
  if (err) std::fprintf(stderr, "simdjson: %s\n", simdjson::error_message(err));
  FUZZ_CHECK(!err);
  return root;
}

// A slow, plain model of the writer's UTF-8 rule: each byte that does not start a valid
// sequence (shortest form, no surrogates, at most U+10FFFF) becomes U+FFFD on its own.
inline std::string replaceInvalidUtf8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
    unsigned char c = b(i);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    bool ok = n != 0 && i + n <= in.size();
    unsigned long cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; ok && k < n; ++k) {
      ok = (b(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    static constexpr unsigned long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace agent::fuzz
