// Events told apart by a number, written on the JSON path as the agent's sources write
// theirs (Event::SetJson), and the numbers read back from a batch's body.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/event/event.h"

namespace agent::testing {

// {"n":<n>}, or {"n":<n>,"<padKey>":"<pad>"} with a pad.
inline Event numberedEvent(int64_t n, std::string_view padKey = {}, std::string_view pad = {}) {
  Event e;
  std::string& json = e.SetJson();
  json = "{\"n\":" + std::to_string(n);
  if (!padKey.empty()) {
    json += ",\"";
    json += padKey;
    json += "\":\"";
    json += pad;
    json += '"';
  }
  json += '}';
  return e;
}

// The numbers of the events in a body made of numbered events, in order.
inline std::vector<int64_t> eventNumbers(std::string_view body) {
  std::vector<int64_t> out;
  for (size_t at = body.find("\"n\":"); at != std::string_view::npos;
       at = body.find("\"n\":", at + 1)) {
    int64_t n = 0;
    std::from_chars(body.data() + at + 4, body.data() + body.size(), n);
    out.push_back(n);
  }
  return out;
}

// from, from + 1, ..., to - 1.
inline std::vector<int64_t> numberRange(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t n = from; n < to; ++n) out.push_back(n);
  return out;
}

}  // namespace agent::testing
