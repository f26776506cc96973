/*
 * Serialises events and heartbeats by walking from arrays to objects to values, with keys and
 * strings all ending in appendJsonString. That function looks up each byte in a table built at
 * compile time, copies plain stretches in one append, and treats escapes and multi-byte sequences
 * apart. Objects are written through a sorted list of indices, so the event itself is never
 * reordered. Nothing is remembered between calls.
 */
#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

namespace agent {

namespace {

// What each byte needs: 0 copy as is, 1 escape (ASCII), 2 start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> makeClass() {
  std::array<uint8_t, 256> c{};
  // JSON forbids raw control bytes in strings. 0x7F is not among them and stays in class 0.
  for (int b = 0; b < 0x20; ++b) c[b] = 1;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 2;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = makeClass();

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at p (end - p >= 1, *p >= 0x80), or 0 if invalid.
size_t validSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char b0 = p[0];
  size_t n;
  // These bounds apply to the second byte only. The narrower ones reject overlong forms and code
  // points above U+10FFFF: E0 80 80 fails because 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to 0, as does a stray
  // continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads of p[1] and beyond, since a sequence may be cut off by the end of the
  // text.
  if (static_cast<size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  }
  return n;
}

void appendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(u, 6);
    }
  }
}

void appendInteger(std::string& out, int64_t v) {
  // The longest int64_t takes 20 characters, sign included, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(r.ptr - buf));
}

void appendValue(std::string& out, const Event::Value& v) {
  switch (v.kind) {
    case Event::Kind::Text:
      appendJsonString(out, v.text);
      return;
    case Event::Kind::Integer:
      appendInteger(out, v.integer);
      return;
    case Event::Kind::List: {
      out += '[';
      bool first = true;
      for (const std::string& s : v.list) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, s);
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out += '"';
  const auto* run = p;  // start of bytes that are copied unchanged
  while (p < end) {
    uint8_t cls = kClass[*p];
    if (cls == 0) {
      ++p;
      continue;
    }
    // The pending run has to go out before whatever replaces the byte at p, or the output would be
    // out of order.
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (cls == 1) {
      appendEscape(out, *p);
      ++p;
    } else {
      size_t n = validSequence(p, end);
      if (n == 0) {
        out += kReplacement;
        // Skips one byte only, so the next is judged afresh: E2 41 gives U+FFFD and then A, while
        // a cut-off E2 80 gives U+FFFD twice.
        ++p;
      } else if (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
        p += 3;
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
        p += n;
      }
    }
    run = p;
  }
  out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  out += '"';
}

void appendEventJson(std::string& out, const Event& event) {
  // Events hold a few dozen members: an insertion sort of their indices is the cheapest order.
  constexpr size_t kInline = 64;
  size_t n = event.size();
  uint32_t inlineOrder[kInline];
  std::vector<uint32_t> heapOrder;
  uint32_t* order = inlineOrder;
  if (n > kInline) {
    heapOrder.resize(n);
    order = heapOrder.data();
  }
  for (size_t i = 0; i < n; ++i) {
    auto idx = static_cast<uint32_t>(i);
    std::string_view key = event.keyAt(i);
    size_t j = i;
    // Strictly greater, so equal keys keep their event order and are both written. Keys b, a, c
    // give the order 1, 0, 2.
    while (j > 0 && event.keyAt(order[j - 1]) > key) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = idx;
  }
  out += '{';
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    appendJsonString(out, event.keyAt(order[i]));
    out += ':';
    appendValue(out, event.valueAt(order[i]));
  }
  out += '}';
}

void appendEventsJson(std::string& out, std::span<const Event> events) {
  out += '[';
  for (size_t i = 0; i < events.size(); ++i) {
    if (i != 0) out += ',';
    appendEventJson(out, events[i]);
  }
  out += ']';
}

void appendHeartbeatJson(std::string& out, std::string_view agentID, std::string_view agentOS) {
  out += "{\"agent.id\":";
  appendJsonString(out, agentID);
  out += ",\"agent.os\":";
  appendJsonString(out, agentOS);
  out += '}';
}

}  // namespace agent
