// Event: one record from a source, a flat map from text key to a text, an integer or
// a list of texts, carrying the keys every event carries (below). A source stores its
// members (Put, Set, SetAgent) or, when it knows their order, writes the event's JSON
// itself (SetJson); the event is then handed to the batcher and not changed while the
// batcher holds it.
//
// Keys and texts live in one byte buffer per event, so building a typical event costs two
// allocations (a list member adds its own), and none when a spent event is filled again
// (clear). Storing under a key that is present replaces the value; the members keep the
// order of their first store, unsorted (the JSON writer sorts).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/delivery/delivery_token.h"

namespace agent {

// The keys every event carries, whatever its source: its time, channel and provider, the
// host it was taken on and the agent that sent it.
inline constexpr std::string_view kTimestampKey = "@timestamp";
inline constexpr std::string_view kChannelKey = "Channel";
inline constexpr std::string_view kProviderKey = "Provider";
inline constexpr std::string_view kComputerKey = "Computer";
inline constexpr std::string_view kAgentIDKey = "agent.id";
inline constexpr std::string_view kAgentOSKey = "agent.os";

class Event {
 public:
  enum class Kind : uint8_t { Text, Integer, List };

  struct Value {
    Kind kind = Kind::Text;
    std::string_view text;              // Kind::Text
    int64_t integer = 0;                // Kind::Integer
    std::span<const std::string> list;  // Kind::List
  };

  Event();  // allocates nothing until the first member is stored

  // Stores value under key, except that an empty text stores nothing (and keeps any
  // earlier value). Integers, 0 included, and lists, the empty list included, are always stored.
  void Set(std::string_view key, std::string_view text) {
    if (!text.empty()) Put(key, text);
  }
  void Set(std::string_view key, const char* text) { Set(key, std::string_view(text)); }
  void Set(std::string_view key, int64_t integer);
  void Set(std::string_view key, std::vector<std::string> list);

  // The event's JSON object as its source wrote it (appendMembersJson, say), in place of
  // members: appendEventJson copies it as it is. Empties the event and hands over its
  // storage, emptied, to be written into; the event then has no members and takes none
  // until clear(). Its token stays.
  std::string& SetJson();
  bool hasJson() const { return json_; }
  std::string_view json() const { return bytes_; }

  // Empties the event (its token too) and keeps its storage, so that filling it again
  // allocates nothing.
  void clear();
  // The bytes its storage holds, used or not.
  size_t capacity() const;

  // Direct store: always stores, an empty text included.
  void Put(std::string_view key, std::string_view text);

  // The agent's keys and the host's (kAgentIDKey, kAgentOSKey, kComputerKey), stored
  // directly whatever their content.
  void SetAgent(std::string_view agentID, std::string_view agentOS, std::string_view hostname);

  // Members in the order they were first stored (replacement keeps the place).
  size_t size() const { return entries_.size(); }
  std::string_view keyAt(size_t i) const;
  Value valueAt(size_t i) const;
  bool has(std::string_view key) const { return find(key) >= 0; }
  // The member's value; an empty text when the key is absent.
  Value get(std::string_view key) const;

  // The bytes that every key and text of the event lies in (list items excepted): a
  // reader may load whole blocks past the end of a text as long as it stays inside them.
  std::string_view storage() const { return bytes_; }

  // Set by the source when the event's line must be acknowledged to its file's tracker.
  DeliveryToken token;

 private:
  struct Entry {
    uint64_t keyHead;  // the key's first eight bytes, for a quick lookup
    uint32_t keyOff;
    uint32_t keyLen;
    uint32_t valOff;  // into bytes_ (Text) or lists_ (List)
    uint32_t valLen;
    int64_t integer;
    Kind kind;
  };

  int find(std::string_view key) const;
  int find(std::string_view key, uint64_t head) const;
  Entry* existing(std::string_view key, uint64_t head, uint64_t bit);
  Entry& slot(std::string_view key);
  uint32_t append(std::string_view bytes);

  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<std::vector<std::string>> lists_;
  uint64_t keyFilter_ = 0;  // one bit per stored key's head: a clear bit rules the key out
  bool json_ = false;       // bytes_ holds the event's JSON, and there are no members
};

// Inline: the JSON writer calls these for every member of every event.
inline std::string_view Event::keyAt(size_t i) const {
  const Entry& e = entries_[i];
  return {bytes_.data() + e.keyOff, e.keyLen};
}

inline Event::Value Event::valueAt(size_t i) const {
  const Entry& e = entries_[i];
  Value v;
  v.kind = e.kind;
  switch (e.kind) {
    case Kind::Text:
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

// For testing: a new event holding kTimestampKey (now), kChannelKey and kProviderKey,
// stored directly. The sources store the time of their record instead.
Event NewEvent(std::string_view channel, std::string_view provider);

}  // namespace agent
