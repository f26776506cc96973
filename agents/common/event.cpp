/*
 * Stores an event's members as a flat list of entries whose keys and texts lie in one shared byte
 * buffer, with list values kept in a vector of their own. Each store finds or adds the key's
 * entry, then appends the value and records where it lies. Replaced values stay behind in their
 * storage, unreferenced.
 */
#include "common/event.h"

#include "common/timefmt.h"

namespace agent {

namespace {
constexpr size_t kTypicalMembers = 24;
constexpr size_t kTypicalBytes = 512;
}  // namespace

Event::Event() {
  entries_.reserve(kTypicalMembers);
  bytes_.reserve(kTypicalBytes);
}

// Returns an offset, not a pointer, because a later append may move the buffer.
uint32_t Event::append(std::string_view bytes) {
  auto off = static_cast<uint32_t>(bytes_.size());
  bytes_.append(bytes);
  return off;
}

int Event::find(std::string_view key) const {
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (std::string_view(bytes_.data() + e.keyOff, e.keyLen) == key) return static_cast<int>(i);
  }
  return -1;
}

// A new key is appended before its value: in an empty event, Put("Channel", "x") puts the key at 0
// with length 7 and the text at 7.
Event::Entry& Event::slot(std::string_view key) {
  int i = find(key);
  if (i >= 0) return entries_[static_cast<size_t>(i)];
  Entry e{};
  e.keyOff = append(key);
  e.keyLen = static_cast<uint32_t>(key.size());
  entries_.push_back(e);
  return entries_.back();
}

void Event::Put(std::string_view key, std::string_view text) {
  Entry& e = slot(key);
  e.kind = Kind::Text;
  // Appending grows only bytes_, so the reference into entries_ stays valid.
  e.valOff = append(text);
  e.valLen = static_cast<uint32_t>(text.size());
}

void Event::Set(std::string_view key, std::string_view text) {
  // An earlier value under the key survives an empty text.
  if (text.empty()) return;
  Put(key, text);
}

void Event::Set(std::string_view key, int64_t integer) {
  Entry& e = slot(key);
  e.kind = Kind::Integer;
  e.integer = integer;
}

void Event::Set(std::string_view key, std::vector<std::string> list) {
  Entry& e = slot(key);
  e.kind = Kind::List;
  // For a list, valOff is an index into lists_, not a byte offset.
  e.valOff = static_cast<uint32_t>(lists_.size());
  lists_.push_back(std::move(list));
}

void Event::SetAgent(std::string_view agentID, std::string_view agentOS,
                     std::string_view hostname) {
  // Put rather than Set, so an empty identity is still stored.
  Put("agent.id", agentID);
  Put("agent.os", agentOS);
  Put("Computer", hostname);
}

std::string_view Event::keyAt(size_t i) const {
  const Entry& e = entries_[i];
  return {bytes_.data() + e.keyOff, e.keyLen};
}

Event::Value Event::valueAt(size_t i) const {
  const Entry& e = entries_[i];
  Value v;
  v.kind = e.kind;
  switch (e.kind) {
    case Kind::Text:
      // The view points into bytes_, so a later store may invalidate it.
      v.text = std::string_view(bytes_.data() + e.valOff, e.valLen);
      break;
    case Kind::Integer:
      v.integer = e.integer;
      break;
    case Kind::List:
      v.list = lists_[e.valOff];
      break;
  }
  return v;
}

Event::Value Event::get(std::string_view key) const {
  int i = find(key);
  return i < 0 ? Value{} : valueAt(static_cast<size_t>(i));
}

Event NewEvent(std::string_view channel, std::string_view provider) {
  Event e;
  e.Put("@timestamp", formatTimestamp(nowUtc()));
  e.Put("Channel", channel);
  e.Put("Provider", provider);
  return e;
}

}  // namespace agent
