#include "common/event/event.h"

#include <cassert>
#include <cstring>

#include "common/text/byte_scan.h"
#include "common/text/timefmt.h"

namespace agent {

namespace {
constexpr size_t kTypicalMembers = 24;
// A filter log event, its raw line included, takes some 600 to 800 bytes.
constexpr size_t kTypicalBytes = 1024;

// The key's first eight bytes, zero-padded: most keys differ there, so a lookup compares
// one integer per member instead of calling memcmp.
// Keys of equal length have equal heads only when their first eight bytes are equal.
uint64_t keyHead(std::string_view key) {
  const char* s = key.data();
  size_t n = key.size();
  uint64_t h = 0;
  if (n >= 8) {
    h = load8Low(s);
  } else if (n >= 4) {  // two loads that overlap unless n is 8
    h = uint64_t{load4Low(s + n - 4)} << 32 | load4Low(s);
  } else {
    for (size_t i = 0; i < n; ++i) {
      h |= static_cast<uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
    }
  }
  return h;
}

// The key filter's bit for a head (and length): most stores are of new keys, which a
// clear bit turns away without a look at the members.
uint64_t filterBit(uint64_t head, size_t len) {
  return uint64_t{1} << (((head + len) * 0x9E3779B97F4A7C15u) >> 58);
}
}  // namespace

Event::Event() = default;

void Event::clear() {
  bytes_.clear();
  entries_.clear();
  lists_.clear();
  keyFilter_ = 0;
  json_ = false;
  token = {};
}

std::string& Event::SetJson() {
  DeliveryToken kept = token;
  clear();
  token = kept;
  json_ = true;
  return bytes_;
}

size_t Event::capacity() const {
  return bytes_.capacity() + entries_.capacity() * sizeof(Entry) +
         lists_.capacity() * sizeof(lists_[0]);
}

uint32_t Event::append(std::string_view bytes) {
  auto off = static_cast<uint32_t>(bytes_.size());
  bytes_.append(bytes);
  return off;
}

int Event::find(std::string_view key, uint64_t head) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.keyHead != head || e.keyLen != key.size()) continue;
    if (key.size() <= 8 ||
        std::memcmp(bytes_.data() + e.keyOff + 8, key.data() + 8, key.size() - 8) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

int Event::find(std::string_view key) const {
  return find(key, keyHead(key));
}

Event::Entry* Event::existing(std::string_view key, uint64_t head, uint64_t bit) {
  if ((keyFilter_ & bit) == 0) return nullptr;
  int i = find(key, head);
  return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)];
}

inline Event::Entry& Event::slot(std::string_view key) {
  assert(!json_);  // an event holding its JSON takes no members
  uint64_t head = keyHead(key);
  uint64_t bit = filterBit(head, key.size());
  if (Entry* e = existing(key, head, bit)) return *e;
  // Room for a typical event at its first member: two allocations in all, and none for an
  // event that only ever holds its JSON.
  if (entries_.capacity() == 0) {
    entries_.reserve(kTypicalMembers);
    bytes_.reserve(kTypicalBytes);
  }
  keyFilter_ |= bit;
  Entry& e = entries_.emplace_back();
  e.keyHead = head;
  e.keyOff = append(key);
  e.keyLen = static_cast<uint32_t>(key.size());
  return e;
}

void Event::Put(std::string_view key, std::string_view text) {
  Entry& e = slot(key);
  e.kind = Kind::Text;
  e.valOff = append(text);
  e.valLen = static_cast<uint32_t>(text.size());
}

void Event::Set(std::string_view key, int64_t integer) {
  Entry& e = slot(key);
  e.kind = Kind::Integer;
  e.integer = integer;
}

void Event::Set(std::string_view key, std::vector<std::string> list) {
  Entry& e = slot(key);
  e.kind = Kind::List;
  e.valOff = static_cast<uint32_t>(lists_.size());
  lists_.push_back(std::move(list));
}

void Event::SetAgent(std::string_view agentID, std::string_view agentOS,
                     std::string_view hostname) {
  Put(kAgentIDKey, agentID);
  Put(kAgentOSKey, agentOS);
  Put(kComputerKey, hostname);
}

Event::Value Event::get(std::string_view key) const {
  int i = find(key);
  return i < 0 ? Value{} : valueAt(static_cast<size_t>(i));
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  Event e;
  char now[kMaxTimestampLength];
  e.Put(kTimestampKey, std::string_view(now, writeTimestamp(now, nowUtc())));
  e.Put(kChannelKey, channel);
  e.Put(kProviderKey, provider);
  return e;
}

}  // namespace agent
