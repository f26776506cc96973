#include "common/event/json_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/text/byte_scan.h"
#include "common/text/utf8.h"

namespace agent {

namespace {

// What each byte needs: 0 copy as is, 1 escape (ASCII), 2 start of a multi-byte sequence.
constexpr std::array<uint8_t, 256> makeClass() {
  std::array<uint8_t, 256> c{};
  for (int b = 0; b < 0x20; ++b) c[b] = 1;
  c['"'] = c['\\'] = c['<'] = c['>'] = c['&'] = 1;
  for (int b = 0x80; b < 0x100; ++b) c[b] = 2;
  return c;
}
constexpr std::array<uint8_t, 256> kClass = makeClass();

constexpr char kHex[] = "0123456789abcdef";

// The most one input byte can become (\u00XX), and how far a block copy may write
// past the end of the text it copies.
constexpr size_t kMaxPerByte = 6;
constexpr size_t kBlock = 16;

// The output: written through a raw pointer into `out`, which is grown ahead of need and
// cut to what was written at the end. Every write is preceded by room(n).
class Writer {
 public:
  Writer(std::string& out, size_t expected) : out_(out), start_(out.size()) { grow(expected); }
  ~Writer() { out_.resize(static_cast<size_t>(w - out_.data())); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void room(size_t n) {
    if (static_cast<size_t>(limit_ - w) < n) grow(n);
  }
  void put(char c) { *w++ = c; }
  void put(const char* s, size_t n) {
    std::memcpy(w, s, n);
    w += n;
  }

  char* w = nullptr;

 private:
  void grow(size_t n) {
    // At least double what this writer has written, so that growing costs amortised O(1).
    size_t used = w == nullptr ? start_ : static_cast<size_t>(w - out_.data());
    out_.resize(used + std::max(n, used - start_));
    w = out_.data() + used;
    limit_ = out_.data() + out_.size();
  }

  std::string& out_;
  size_t start_;
  char* limit_ = nullptr;
};

// Whether any of the eight bytes is not copied as it is: below 0x20, not ASCII, a
// quotation mark, a backslash, <, > or &. The pairs " & (0x22, 0x26) and < > (0x3C,
// 0x3E) differ in one bit each, so setting that bit tests a pair at once.
inline bool needsWork(uint64_t v) {
  uint64_t controlOrHigh = (v - kByteOnes * 0x20) | v;
  uint64_t special = zeroBytes((v | kByteOnes * 0x04) ^ (kByteOnes * 0x26)) |
                     zeroBytes((v | kByteOnes * 0x02) ^ (kByteOnes * 0x3E)) |
                     zeroBytes(v ^ (kByteOnes * '\\'));
  return ((controlOrHigh | special) & kByteHighBits) != 0;
}

// Copies the bytes of [p, end) up to the first that needs work to w, and returns how
// many. Copies whole blocks, so it may write up to kBlock bytes past those it counts.
size_t copyPlain(char* w, const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  while (end - p >= static_cast<ptrdiff_t>(kBlock)) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w + (p - start)), v);
    // A signed compare: bytes of 0x80 and above count as below 0x20 too.
    __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, quote)),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, lt)),
                                  _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0)
      return static_cast<size_t>(p - start) + static_cast<size_t>(std::countr_zero(mask));
    p += kBlock;
  }
#endif
  while (end - p >= 8) {
    std::memcpy(w + (p - start), p, 8);
    if (needsWork(load8Low(p))) break;
    p += 8;
  }
  while (p < end && kClass[*p] == 0) {
    w[p - start] = static_cast<char>(*p);
    ++p;
  }
  return static_cast<size_t>(p - start);
}

void writeEscape(Writer& out, unsigned char b) {
  char two = 0;
  switch (b) {
    case '"':
      two = '"';
      break;
    case '\\':
      two = '\\';
      break;
    case '\b':
      two = 'b';
      break;
    case '\t':
      two = 't';
      break;
    case '\n':
      two = 'n';
      break;
    case '\f':
      two = 'f';
      break;
    case '\r':
      two = 'r';
      break;
    default: {
      char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.put(u, 6);
      return;
    }
  }
  out.put('\\');
  out.put(two);
}

// Room for the text as it is, its quotes and a block copy's overrun; escapes ask for more.
void writeAnyString(Writer& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out.room(text.size() + 2 + kBlock);
  out.put('"');
  while (true) {
    size_t n = copyPlain(out.w, p, end);
    out.w += n;
    p += n;
    if (p == end) break;
    out.room(static_cast<size_t>(end - p) + kMaxPerByte + 1 + kBlock);
    if (kClass[*p] == 1) {
      writeEscape(out, *p);
      ++p;
      continue;
    }
    size_t len = utf8SequenceLength(p, end);
    if (len == 0) {
      out.put(kUtf8Replacement.data(), kUtf8Replacement.size());
      ++p;
    } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out.put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
    } else {
      out.put(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  out.put('"');
}

// Copies a text of fewer than 16 bytes to w with at most four loads and stores (two of
// them overlapping), and tells whether none of its bytes needs work.
bool copyShortPlain(char* w, const char* s, size_t n) {
  if (n >= 8) {
    std::memcpy(w, s, 8);
    std::memcpy(w + n - 8, s + n - 8, 8);
    return !needsWork(load8Low(s)) && !needsWork(load8Low(s + n - 8));
  }
  if (n >= 4) {
    std::memcpy(w, s, 4);
    std::memcpy(w + n - 4, s + n - 4, 4);
    return !needsWork(uint64_t{load4Low(s)} << 32 | load4Low(s + n - 4));
  }
  bool plain = true;
  for (size_t i = 0; i < n; ++i) {
    w[i] = s[i];
    plain &= kClass[static_cast<unsigned char>(s[i])] == 0;
  }
  return plain;
}

// Most keys and field values are short and need no escape: copied here at once, without
// the set-up of the block copy.
inline void writeString(Writer& out, std::string_view text) {
  if (text.size() < kBlock) {
    out.room(text.size() + 2);
    char* w = out.w;
    if (copyShortPlain(w + 1, text.data(), text.size())) {
      w[0] = '"';
      w[text.size() + 1] = '"';
      out.w = w + text.size() + 2;
      return;
    }
  }
  writeAnyString(out, text);
}

void writeValue(Writer& out, const Event::Value& v) {
  switch (v.kind) {
    case Event::Kind::Text:
      writeString(out, v.text);
      return;
    case Event::Kind::Integer: {
      out.room(24);
      auto r = std::to_chars(out.w, out.w + 24, v.integer);
      out.w = r.ptr;
      return;
    }
    case Event::Kind::List: {
      out.room(1);
      out.put('[');
      bool first = true;
      for (const std::string& s : v.list) {
        if (!first) {
          out.room(1);
          out.put(',');
        }
        first = false;
        writeString(out, s);
      }
      out.room(1);
      out.put(']');
      return;
    }
  }
}

// The key's first eight bytes as a big-endian number, zero-padded: comparing two of them
// orders the keys by their bytes, up to a tie.
uint64_t sortHead(std::string_view key) {
  const char* s = key.data();
  size_t n = key.size();
  if (n >= 8) return load8High(s);
  if (n >= 4) {
    // The last four bytes, moved to their place; where they overlap the first four
    // they bring the same bits.
    uint64_t first = load4High(s);
    uint64_t last = load4High(s + n - 4);
    return first << 32 | last << (64 - 8 * n);
  }
  uint64_t h = 0;
  for (size_t i = 0; i < n; ++i) {
    h |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (56 - 8 * i);
  }
  return h;
}

#if defined(__SSE2__)
// The bytes of a block that are not copied as they are, one bit each.
unsigned specialBytes(__m128i v) {
  __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('<'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

#if defined(__SSE2__)
// Copies a key of fewer than kBlock bytes to k and a text of fewer than 2 x kBlock to t
// in whole blocks, and tells whether neither needs an escape; nothing when a block would
// reach past `end`, the end of the storage they lie in. Each block stored reaches past
// its text into what follows, so k must come before t.
std::optional<bool> copyMemberBlocks(char* k, char* t, std::string_view key, std::string_view text,
                                     const char* end) {
  const bool twoBlocks = text.size() >= kBlock;
  if (end - key.data() < static_cast<ptrdiff_t>(kBlock) ||
      end - text.data() < static_cast<ptrdiff_t>(twoBlocks ? 2 * kBlock : kBlock)) {
    return std::nullopt;
  }
  const auto* in = reinterpret_cast<const __m128i*>(text.data());
  __m128i kb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key.data()));
  __m128i t0 = _mm_loadu_si128(in);
  unsigned special = specialBytes(kb) & ((1u << key.size()) - 1);
  if (twoBlocks) {
    __m128i t1 = _mm_loadu_si128(in + 1);
    special |= specialBytes(t0) | (specialBytes(t1) & ((1u << (text.size() - kBlock)) - 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + kBlock), t1);
  } else {
    special |= specialBytes(t0) & ((1u << text.size()) - 1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(k), kb);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(t), t0);
  return special == 0;
}
#endif

// ,"key":"text" for a key of fewer than kBlock bytes and a text of fewer than 2 x kBlock,
// when neither needs an escape; false (nothing written) otherwise.
// Without storage (its data nullptr) nothing is read past the key and the text.
bool writeShortMember(Writer& out, bool comma, std::string_view key, std::string_view text,
                      std::string_view storage) {
  out.room(key.size() + text.size() + 6 + 2 * kBlock);
  char* w = out.w;
  if (comma) *w++ = ',';
  char* v = w + key.size() + 3;  // the text's opening quote
  std::optional<bool> plain;
#if defined(__SSE2__)
  if (storage.data() != nullptr) {
    plain = copyMemberBlocks(w + 1, v + 1, key, text, storage.data() + storage.size());
  }
#else
  (void)storage;
#endif
  if (!plain) {
    plain = text.size() < kBlock && copyShortPlain(w + 1, key.data(), key.size()) &&
            copyShortPlain(v + 1, text.data(), text.size());
  }
  if (!*plain) return false;
  w[0] = '"';
  v[-2] = '"';
  v[-1] = ':';
  v[0] = '"';
  v[text.size() + 1] = '"';
  out.w = v + text.size() + 2;
  return true;
}

// Copies exactly n bytes, in a few loads and stores of whole words for a short text.
inline void copyExact(char* w, const char* s, size_t n) {
  if (n >= kBlock) {
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) std::memcpy(w + i, s + i, kBlock);
    if (i != n) std::memcpy(w + n - kBlock, s + n - kBlock, kBlock);
  } else if (n >= 8) {
    std::memcpy(w, s, 8);
    std::memcpy(w + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(w, s, 4);
    std::memcpy(w + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(w, s, 2);
    std::memcpy(w + n - 2, s + n - 2, 2);
  } else if (n == 1) {
    *w = *s;
  }
}

// ,"key":"text" for a key and a text known to need no escape.
inline void writePlainMember(Writer& out, bool comma, std::string_view key, std::string_view text) {
  out.room(key.size() + text.size() + 6);
  char* w = out.w;
  *w = ',';
  w += comma ? 1 : 0;
  *w++ = '"';
  copyExact(w, key.data(), key.size());
  w += key.size();
  std::memcpy(w, "\":\"", 3);
  w += 3;
  copyExact(w, text.data(), text.size());
  w += text.size();
  *w++ = '"';
  out.w = w;
}

// One member, a comma before it unless it is the first.
void writeMember(Writer& out, bool comma, std::string_view key, const Event::Value& value,
                 std::string_view storage) {
  // The common member, a short key and a short text that need no escape, at once.
  if (value.kind == Event::Kind::Text && key.size() < kBlock && value.text.size() < 2 * kBlock &&
      writeShortMember(out, comma, key, value.text, storage)) {
    return;
  }
  if (comma) {
    out.room(1);
    out.put(',');
  }
  writeString(out, key);
  out.room(1);
  out.put(':');
  writeValue(out, value);
}

void writeEvent(Writer& out, const Event& event) {
  if (event.hasJson()) {
    std::string_view json = event.json();
    out.room(json.size());
    out.put(json.data(), json.size());
    return;
  }
  // Events hold a few dozen members: an insertion sort is the cheapest order. Keys are
  // compared by their first eight bytes as one integer, and in full only on a tie.
  struct SortKey {
    uint64_t head;
    uint32_t index;
  };
  constexpr size_t kInline = 64;
  size_t n = event.size();
  SortKey inlineOrder[kInline];
  std::vector<SortKey> heapOrder;
  SortKey* order = inlineOrder;
  if (n > kInline) {
    heapOrder.resize(n);
    order = heapOrder.data();
  }
  auto less = [&event](const SortKey& a, const SortKey& b) {
    if (a.head != b.head) return a.head < b.head;
    return event.keyAt(a.index) < event.keyAt(b.index);
  };
  for (size_t i = 0; i < n; ++i) {
    SortKey k{sortHead(event.keyAt(i)), static_cast<uint32_t>(i)};
    size_t j = i;
    while (j > 0 && less(k, order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = k;
  }
  out.room(1);
  out.put('{');
  std::string_view storage = event.storage();
  for (size_t i = 0; i < n; ++i) {
    writeMember(out, i != 0, event.keyAt(order[i].index), event.valueAt(order[i].index), storage);
  }
  out.room(1);
  out.put('}');
}

// Room for most events' JSON: their keys and texts, quotes and separators, an integer's
// digits. Escapes and lists grow it as needed.
size_t expectedSize(const Event& event) {
  if (event.hasJson()) return event.json().size();
  return event.storage().size() + 8 * event.size() + 64;
}

}  // namespace

bool isPlainJsonText(std::string_view text) {
  const char* s = text.data();
  const size_t n = text.size();
  if (n < kBlock) {
    if (n >= 8) return !needsWork(load8Low(s)) && !needsWork(load8Low(s + n - 8));
    if (n >= 4) return !needsWork(uint64_t{load4Low(s)} << 32 | load4Low(s + n - 4));
    bool plain = true;
    for (size_t i = 0; i < n; ++i) plain &= kClass[static_cast<unsigned char>(s[i])] == 0;
    return plain;
  }
#if defined(__SSE2__)
  // Every block, the last one overlapping the one before it, without a branch per block.
  unsigned special = 0;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    special |= specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
  }
  if (i != n)
    special |= specialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - kBlock)));
  return special == 0;
#else
  size_t i = 0;
  uint64_t any = 0;
  for (; i + 8 <= n; i += 8) any |= needsWork(load8Low(s + i)) ? 1 : 0;
  if (i != n) any |= needsWork(load8Low(s + n - 8)) ? 1 : 0;
  return any == 0;
#endif
}

void appendJsonString(std::string& out, std::string_view text) {
  Writer writer(out, text.size() + 2 + kBlock);
  writeString(writer, text);
}

void appendEventJson(std::string& out, const Event& event) {
  if (event.hasJson()) {
    out.append(event.json());  // without the writer's room, zero-filled before it is written
    return;
  }
  Writer writer(out, expectedSize(event));
  writeEvent(writer, event);
}

void appendMembersJson(std::string& out, std::span<const JsonMember> members) {
  // Not summed over the members (a pass of its own): a reused buffer's room, which fits
  // an object like the last one, or a guess; every member asks for the room it needs.
  // Room is zero-filled as it is given: a buffer once grown by a long line gives no more
  // than a few times the guess.
  const size_t guess = 2 + members.size() * 32;
  const size_t expected = std::clamp(out.capacity() - out.size(), guess, 4 * guess);
  Writer writer(out, expected);
  writer.room(1);
  writer.put('{');
  Event::Value value;
  for (size_t i = 0; i < members.size(); ++i) {
    const JsonMember& m = members[i];
    if (m.plain) {
      writePlainMember(writer, i != 0, m.key, m.text);
      continue;
    }
    value.text = m.text;
    writeMember(writer, i != 0, m.key, value, {});
  }
  writer.room(1);
  writer.put('}');
}

void appendEventsJson(std::string& out, std::span<const Event> events) {
  size_t expected = 2;
  for (const Event& e : events) expected += expectedSize(e);
  Writer writer(out, expected);
  writer.room(1);
  writer.put('[');
  for (size_t i = 0; i < events.size(); ++i) {
    if (i != 0) {
      writer.room(1);
      writer.put(',');
    }
    writeEvent(writer, events[i]);
  }
  writer.room(1);
  writer.put(']');
}

void appendHeartbeatJson(std::string& out, std::string_view agentID, std::string_view agentOS) {
  Writer writer(out, agentID.size() + agentOS.size() + 32 + kBlock);
  writer.room(12);
  writer.put("{\"agent.id\":", 12);
  writeString(writer, agentID);
  writer.room(12);
  writer.put(",\"agent.os\":", 12);
  writeString(writer, agentOS);
  writer.room(1);
  writer.put('}');
}

}  // namespace agent
